#pragma once
// Typed values read out of text: the first date, sum of money, number or
// whole number anywhere in a text, plain text cleaned, and the bank types
// routed to the bank-detail finders; each written in the stored form every
// extracted value takes. UK conventions first: numeric dates are read day
// first unless told otherwise, and "," is the usual thousands separator.
//
// Every function here is pure, keeps no state, may be called from any
// thread at once and never throws for any text (invalid UTF-8 included).
// Only the ASCII digits 0-9 count as digits in these readers; whitespace
// is Unicode White_Space.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"

namespace corvane::extractor {

// The type words a template field may name, in the order shown to people.
inline constexpr std::array<std::string_view, 10> VALUE_TYPES = {
    "text",      "date",           "money", "number", "integer",
    "sort_code", "account_number", "iban",  "bic",    "payee"};
// Types whose values go to the bank detail checks, never to the stored
// values or to the AI.
inline constexpr std::array<std::string_view, 5> BANK_TYPES = {"sort_code", "account_number",
                                                               "iban", "bic", "payee"};
// "dmy" is the default; any order other than "mdy" reads day first.
inline constexpr std::array<std::string_view, 2> DATE_ORDERS = {"dmy", "mdy"};

inline constexpr std::size_t MAX_TEXT_LENGTH = 500;  // code points of a text value
// A two-digit year below this is in the 2000s, any other in the 1900s.
inline constexpr int CENTURY_PIVOT = 70;
inline constexpr int FIRST_YEAR = 1900;
inline constexpr int LAST_YEAR = 2100;
// The arrival test of document_date_order, in days.
inline constexpr int ARRIVAL_NEAR_DAYS = 31;
inline constexpr int ARRIVAL_FAR_DAYS = 62;
// Code points searched before a figure for its currency (signed_amount).
inline constexpr std::size_t SIGN_REACH = 40;

bool is_value_type(std::string_view word);
bool is_bank_type(std::string_view word);

// One sum of money read from text. The amount is exact and can always be
// written with two decimal places; it is negative for a sum written as
// negative. The currency is "GBP", "USD" or "EUR", or none when no
// currency was written beside the figure.
struct Money {
    core::Decimal amount;
    std::optional<std::string> currency;

    friend bool operator==(const Money&, const Money&) = default;
};

// The value of `value_type` in `text`, in its stored form, or none:
// "date" as "YYYY-MM-DD"; "money" rounded to two places, half to even
// ("1234.50", "-12.00"); "number" and "integer" as their decimal text;
// "sort_code" (six digits), "account_number" (eight), "iban" (the first
// whose check digits add up) and "bic" as the bank-detail finders give
// them; every other word ("text", "payee", unknown words) as clean_text,
// none when that is empty.
std::optional<std::string> normalise(std::string_view value_type, std::string_view text,
                                     std::string_view date_order = "dmy");

// The date written earliest in the text, in any of four forms (year first;
// numeric, read in `order`; day and month name; month name and day), or
// none. Two-digit years pivot at 70; years outside 1900..2100 and days that
// are not on the calendar are passed over.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text,
                                                      std::string_view order = "dmy");

// "dmy" or "mdy": how the text writes its numeric dates, judged from the
// dates that can only be read one way and, failing those, from the day
// the document's email arrived.
std::string document_date_order(std::string_view text,
                                std::optional<std::chrono::year_month_day> received = std::nullopt);

// The first sum of money in the text: a figure with a currency, pence or a
// thousands separator (a bare whole number is passed over), or none. A
// figure with more than 26 digits before the point gives none.
std::optional<Money> parse_money(std::string_view text);

// Whether the sum of money read from text[start, end) (byte offsets,
// clamped to the text) has a currency sign or code, in that stretch or
// just outside it beside its figure.
bool signed_amount(std::string_view text, std::size_t start, std::size_t end);

// The first number, exact: only "," separates thousands and only "." is a
// decimal point; a number directly followed by "%" is passed over. None
// also for a number of more than 28 significant digits.
std::optional<core::Decimal> parse_number(std::string_view text);

// The first whole number (scale 0); a figure with a decimal part is passed
// over. None also for one of more than 28 digits.
std::optional<core::Decimal> parse_integer(std::string_view text);

// The text as a text value: whitespace runs collapsed, leading
// ":#-–—=|" and trailing ",;:|" trimmed, cut to MAX_TEXT_LENGTH code
// points. Possibly empty.
std::string clean_text(std::string_view text);

// The month (1-12) that a word's first three letters name, in any case
// ("Sept" and "september" are 9), or 0. Shared with the statement dates.
int month_number(std::string_view word);

}  // namespace corvane::extractor
