#pragma once
// An exact decimal number, for sums of money and figures read from text:
// a sign, a run of decimal digits and a scale (how many of those digits
// stand after the point). Nothing on the way from text to whole pence goes
// through binary floating point.
//
// A value holds at most MAX_DIGITS significant digits (leading zeros do
// not count, trailing zeros after the point do) and at most MAX_SCALE
// digits after the point; anything that would need more is refused (none),
// never silently rounded. Zero is never negative: "-0.00" reads as 0.00.
//
// Values are immutable and may be shared between threads.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

class Decimal {
public:
    static constexpr std::size_t MAX_DIGITS = 28;
    static constexpr int MAX_SCALE = 28;

    // Zero, with no digits after the point.
    Decimal() = default;

    // Plain decimal text in ASCII: an optional "+" or "-", digits with an
    // optional point (a digit on at least one side of it), and an optional
    // exponent ("e" or "E", an optional sign, digits). Nothing else, not
    // even surrounding spaces. The digits after the point are kept as
    // written ("12.50" keeps its scale of 2). None for any other text and
    // for a value beyond the limits above.
    static std::optional<Decimal> parse(std::string_view text);
    static Decimal from_integer(int64_t value);

    bool negative() const { return m_negative; }
    bool is_zero() const { return m_digits == "0"; }
    // The digits without the point and without leading zeros ("0" for
    // zero): 12.50 gives "1250".
    const std::string& digits() const { return m_digits; }
    int scale() const { return m_scale; }

    // Rounded (or padded with zeros) to `places` digits after the point,
    // an exact half going to the even digit. None when `places` is outside
    // 0..MAX_SCALE or the result would need more than MAX_DIGITS digits.
    std::optional<Decimal> rounded(int places) const;

    // The value times 100, rounded half to even to whole pence; none when
    // that does not fit in int64_t.
    std::optional<int64_t> to_pence() const;

    // Plain text: "-" when negative, the whole part (at least "0"), then a
    // point and exactly scale() digits when the scale is above zero.
    std::string to_string() const;

    // By value: 12.5 equals 12.50.
    friend bool operator==(const Decimal& a, const Decimal& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

private:
    Decimal(bool negative, std::string digits, int scale);

    bool m_negative = false;
    std::string m_digits = "0";
    int m_scale = 0;
};

// `value` rounded to `places` digits after the point (0 to 17), the
// rounding worked on the double's exact binary value written out in
// decimal, an exact half going to the even digit; the result is the
// double nearest that decimal. So 0.9 * 0.95, held as a little less than
// 0.855, gives 0.85 where rounding value * 100 would give 0.86. Infinities
// and NaN come back unchanged; `places` outside 0..17 is taken as the
// nearer end.
double round_half_even(double value, int places);

}  // namespace corvane::core
