/*
 * Does exact decimal arithmetic on text: a number is a sign, a string of digits without leading
 * zeros, and a scale telling how many of those digits stand after the point. Parsing, integer
 * conversion and rounding all build values through one constructor, which keeps zero unsigned.
 * Failure is an empty optional, given when text is malformed or a result would pass the digit or
 * scale limits. Rounding of decimals and of doubles shares one half-to-even routine; a double is
 * first written out as its exact decimal digits, so no binary error enters before the rounding.
 */
#include "core/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace corvane::core {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An empty or all-zero string becomes "0", so callers can count on at least one digit and on zero
// having a single spelling.
std::string strip_leading_zeros(std::string digits) {
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return "0";
    digits.erase(0, first);
    return digits;
}

// `digits` (no leading zeros) with its last `drop` digits rounded away,
// an exact half going to the even digit. Gives the kept digits without
// leading zeros ("0" when nothing is left).
std::string round_away(const std::string& digits, std::size_t drop) {
    if (drop == 0)
        return digits;
    // The digits split into three: those kept, the first one dropped, and the rest. Dropping 1
    // from "2675" keeps "267" with first '5' and no rest; 7 is odd, so the result is "268". "2665"
    // would stay at "266".
    std::string kept;
    char first = '0';  // the first digit dropped
    std::size_t rest_from = 0;
    if (drop <= digits.size()) {
        kept = digits.substr(0, digits.size() - drop);
        first = digits[digits.size() - drop];
        rest_from = digits.size() - drop + 1;
    } else {
        // Every digit goes, and the first one dropped is an implied zero.
        rest_from = 0;
    }
    const bool rest_nonzero =
        rest_from < digits.size() && digits.find_first_not_of('0', rest_from) != std::string::npos;
    // Nothing kept counts as an even zero, so "5" with one digit dropped gives "0", while "51"
    // with two dropped gives "1" because its rest is not zero.
    const bool last_odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
    const bool up = first > '5' || (first == '5' && (rest_nonzero || last_odd));
    // Gives a carry a digit to land on: "7" with one digit dropped goes from "0" to "1".
    if (kept.empty())
        kept.push_back('0');
    if (up) {
        // Trailing nines turn to zero until a digit can take the carry; when all were nines the
        // number grows by a digit, as 999 to 1000.
        std::size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9') {
            kept[i - 1] = '0';
            --i;
        }
        if (i == 0)
            kept.insert(kept.begin(), '1');
        else
            ++kept[i - 1];
    }
    return strip_leading_zeros(std::move(kept));
}

// A non-negative whole number in base 10^9, least significant limb first:
// just enough to write a double's exact value out in decimal.
class Digits {
public:
    explicit Digits(uint64_t value) {
        do {
            m_limbs.push_back(static_cast<uint32_t>(value % BASE));
            value /= BASE;
        } while (value != 0);
    }

    void multiply(uint32_t factor) {
        // A limb is below 10^9 and the factor below 2^32, so product and carry together fit in 64
        // bits. The final carry can itself reach 10^9, hence the loop that appends limbs.
        uint64_t carry = 0;
        for (uint32_t& limb : m_limbs) {
            const uint64_t product = static_cast<uint64_t>(limb) * factor + carry;
            limb = static_cast<uint32_t>(product % BASE);
            carry = product / BASE;
        }
        while (carry != 0) {
            m_limbs.push_back(static_cast<uint32_t>(carry % BASE));
            carry /= BASE;
        }
    }

    // Only the top limb is written bare. The lower ones are padded to nine digits, since a limb of
    // 42 stands for 000000042 there.
    std::string text() const {
        std::string out = std::to_string(m_limbs.back());
        for (std::size_t i = m_limbs.size() - 1; i-- > 0;) {
            const std::string limb = std::to_string(m_limbs[i]);
            out.append(9 - limb.size(), '0');
            out += limb;
        }
        return out;
    }

private:
    static constexpr uint64_t BASE = 1'000'000'000;
    std::vector<uint32_t> m_limbs;
};

}  // namespace

// Members are initialised in declaration order, so m_negative must be declared before m_digits: it
// reads `digits`, which the move then leaves unspecified. Dropping the sign of zero lets
// comparison decide on signs alone when they differ.
Decimal::Decimal(bool negative, std::string digits, int scale)
    : m_negative(negative && digits != "0"), m_digits(std::move(digits)), m_scale(scale) {}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t whole_from = i;
    while (i < text.size() && is_digit(text[i]))
        ++i;
    const std::string_view whole = text.substr(whole_from, i - whole_from);
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction_from = ++i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        fraction = text.substr(fraction_from, i - fraction_from);
    }
    // One side of the point may be missing, so "5." and ".5" both pass, but a lone sign or point
    // does not.
    if (whole.empty() && fraction.empty())
        return std::nullopt;

    // Exponents beyond this are refused below whatever their digits, so
    // the count stops here rather than overflowing.
    constexpr int64_t EXPONENT_CAP = 1'000'000;
    int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exponent_negative = text[i] == '-';
            ++i;
        }
        const std::size_t exponent_from = i;
        while (i < text.size() && is_digit(text[i])) {
            exponent = std::min(EXPONENT_CAP, exponent * 10 + (text[i] - '0'));
            ++i;
        }
        if (i == exponent_from)
            return std::nullopt;
        if (exponent_negative)
            exponent = -exponent;
    }
    if (i != text.size())
        return std::nullopt;

    std::string digits = strip_leading_zeros(std::string(whole) + std::string(fraction));
    // Text longer than any sensible scale is refused before any arithmetic.
    if (fraction.size() > static_cast<std::size_t>(EXPONENT_CAP))
        return std::nullopt;
    // The point is dropped and the exponent folded into the scale. "1.5e-2" gives digits "15" and
    // scale 3; "1.25e3" gives "125" and scale -1, which becomes "1250" with scale 0 below.
    int64_t scale = static_cast<int64_t>(fraction.size()) - exponent;
    if (digits == "0") {
        scale = std::max<int64_t>(scale, 0);
    } else if (scale < 0) {
        // Checked before the zeros are appended, so a huge exponent is refused without building a
        // huge string.
        if (digits.size() + static_cast<std::size_t>(-scale) > MAX_DIGITS)
            return std::nullopt;
        digits.append(static_cast<std::size_t>(-scale), '0');
        scale = 0;
    }
    if (digits.size() > MAX_DIGITS || scale > MAX_SCALE)
        return std::nullopt;
    return Decimal(negative, std::move(digits), static_cast<int>(scale));
}

Decimal Decimal::from_integer(int64_t value) {
    // The magnitude in unsigned arithmetic, so INT64_MIN has one too.
    const uint64_t magnitude =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return Decimal(value < 0, std::to_string(magnitude), 0);
}

std::optional<Decimal> Decimal::rounded(int places) const {
    if (places < 0 || places > MAX_SCALE)
        return std::nullopt;
    std::string digits;
    if (places >= m_scale) {
        // Zero is not padded, as "000" would break the rule of no leading zeros; only its scale
        // changes.
        digits = is_zero() ? "0" : m_digits + std::string(places - m_scale, '0');
    } else {
        digits = round_away(m_digits, static_cast<std::size_t>(m_scale - places));
    }
    if (digits.size() > MAX_DIGITS)
        return std::nullopt;
    return Decimal(m_negative, std::move(digits), places);
}

std::optional<int64_t> Decimal::to_pence() const {
    const std::optional<Decimal> pence = rounded(2);
    if (!pence)
        return std::nullopt;
    constexpr uint64_t LIMIT = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (const char c : pence->m_digits) {
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests value * 10 + digit against the limit without computing it, so nothing overflows.
        // The limit is INT64_MAX for both signs, so INT64_MIN itself gives none.
        if (value > (LIMIT - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    const auto signed_value = static_cast<int64_t>(value);
    return m_negative ? -signed_value : signed_value;
}

std::string Decimal::to_string() const {
    std::string out = m_negative ? "-" : "";
    const auto scale = static_cast<std::size_t>(m_scale);
    if (scale == 0)
        return out + m_digits;
    // Digits "5" with scale 2 need a zero filled in to give "0.05"; zero with scale 2 comes out as
    // "0.00".
    if (m_digits.size() <= scale)
        return out + "0." + std::string(scale - m_digits.size(), '0') + m_digits;
    const std::size_t point = m_digits.size() - scale;
    return out + m_digits.substr(0, point) + "." + m_digits.substr(point);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    if (a.m_negative != b.m_negative)
        return a.m_negative ? std::strong_ordering::less : std::strong_ordering::greater;
    const int scale = std::max(a.m_scale, b.m_scale);
    // Both are brought to the larger scale, so 1.5 and 1.50 compare as "150" and "150". With no
    // leading zeros the longer string is the larger number, and equal lengths compare as text.
    // Stripping matters for zero: padded to "000" it would otherwise outrank the "1" of 0.01.
    const std::string x = strip_leading_zeros(
        a.m_digits + std::string(static_cast<std::size_t>(scale - a.m_scale), '0'));
    const std::string y = strip_leading_zeros(
        b.m_digits + std::string(static_cast<std::size_t>(scale - b.m_scale), '0'));
    std::strong_ordering magnitude = x.size() <=> y.size();
    if (magnitude == std::strong_ordering::equal)
        magnitude = x.compare(y) <=> 0;
    if (!a.m_negative)
        return magnitude;
    return 0 <=> magnitude;  // NOLINT(modernize-use-nullptr): the literal 0 of an ordering
}

// Rounds the value the double really holds: 0.125 is 1 * 2^-3, so k is 3, the exact digits are
// "125", and two places give "12e-2", or 0.12. A negative value that rounds to nothing returns
// -0.0.
double round_half_even(double value, int places) {
    if (!std::isfinite(value) || value == 0.0)
        return value;
    places = std::clamp(places, 0, 17);
    const bool negative = std::signbit(value);
    // |value| = mantissa * 2^exponent exactly, with a 53-bit mantissa.
    int binary_exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &binary_exponent);
    auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    int exponent = binary_exponent - 53;
    // Halving an even mantissa keeps the value and shortens the work, as each step leaves one
    // power of five fewer to multiply by. An exponent that reaches 0 shows a whole number.
    while ((mantissa & 1U) == 0 && exponent < 0) {
        mantissa >>= 1;
        ++exponent;
    }
    if (exponent >= 0)
        return value;  // a whole number already

    // mantissa * 2^-k is mantissa * 5^k / 10^k: its exact decimal digits.
    const int k = -exponent;
    Digits exact(mantissa);
    // 5^13 is the largest power of five that fits in 32 bits, so the 5^k product takes few passes;
    // the remaining power, at most 5^12, goes in one last multiplication.
    constexpr uint32_t FIVE_TO_13 = 1'220'703'125;
    int left = k;
    for (; left >= 13; left -= 13)
        exact.multiply(FIVE_TO_13);
    uint32_t tail = 1;
    for (; left > 0; --left)
        tail *= 5;
    exact.multiply(tail);

    const std::string kept =
        k > places ? round_away(exact.text(), static_cast<std::size_t>(k - places)) : exact.text();
    const int kept_scale = std::min(k, places);
    const std::string text = kept + "e-" + std::to_string(kept_scale);
    double result = 0.0;
    // from_chars ignores the locale and picks the double nearest to the decimal text, where
    // dividing by a power of ten could add an error of its own.
    std::from_chars(text.data(), text.data() + text.size(), result);
    return negative ? -result : result;
}

}  // namespace corvane::core
