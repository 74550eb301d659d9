#pragma once
// Sums of money as a bank statement prints them, read one printed word at
// a time into whole pence (core/money.hpp writes them for people).
//
// Unlike the typed-value money reader, a statement figure is one word read
// whole: always with pence, "£" as the only sign of currency, commas only
// between groups of three digits; "-", "−", brackets or a marker "D",
// "DR", "OD", "O/D" or "-" after it make it negative and "CR" marks money
// in. Any Unicode decimal digit counts here, at its value (statements
// printed in other scripts add up too), where typed values read only
// ASCII digits.
//
// Pure functions; any thread; they never throw for any text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::extractor::statements {

// Markers that may follow a figure as a separate word, in lower case.
// All but "cr" make the figure negative.
inline constexpr std::array<std::string_view, 6> SUFFIX_WORDS = {"-", "d", "cr", "dr", "od", "o/d"};

// One printed figure.
struct Amount {
    int64_t pence = 0;      // the figure in pence, never negative
    bool negative = false;  // a minus, both brackets or a negative marker
    bool credit = false;    // marked "CR"

    friend bool operator==(const Amount&, const Amount&) = default;
};

// The figure in `text` (trimmed; nothing else may stand in it), with the
// marker the caller found after it as a separate word, if any; a marker
// written on to the figure wins over that word. None when the text is not
// a figure, and when its pence do not fit in 64 bits.
std::optional<Amount> parse_amount(std::string_view text,
                                   std::optional<std::string_view> suffix = std::nullopt);

// The amount in pence with its sign: "CR" wins over every negative mark,
// so (£12.00)CR is +1200. (`signed` itself is a C++ keyword.)
int64_t signed_pence(const Amount& amount);

}  // namespace corvane::extractor::statements
