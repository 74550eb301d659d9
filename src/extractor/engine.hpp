#pragma once
// Applying one fields template to one parsed document: for every field,
// its rules tried in order until one finds a value, the finding weighed by
// which rule found it and by how its page was read, and flagged for a
// person to check below a threshold.
//
// Pure computation on words already read; any thread; nothing here
// throws for any document.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/templates.hpp"
#include "parser/document.hpp"
#include "store/tables.hpp"

namespace corvane::extractor {

inline constexpr double FALLBACK_FACTOR = 0.95;
inline constexpr double OCR_FACTOR = 0.9;
inline constexpr double OCR_CONFIDENCE_FULL = 95.0;
inline constexpr double OCR_CONFIDENCE_FLOOR = 0.5;
inline constexpr double OCR_CONFIDENCE_UNKNOWN = 70.0;
inline constexpr double OCR_UNSIGNED_AMOUNT_CAP = 0.5;
inline constexpr std::string_view UNSIGNED_AMOUNT_NOTE =
    ", with no currency sign before it (a scanned £ can be read as a digit)";
inline constexpr std::string_view MONTH_FIRST_NOTE =
    ", read month first as the document writes its dates";
inline constexpr std::size_t FOUND_TEXT_LIMIT = 300;  // code points

// One extracted value.
struct FieldResult {
    std::string name;
    std::string value_type;  // one of VALUE_TYPES
    bool required = false;
    std::optional<std::string> value;  // stored form; none when not found
    double confidence = 0;             // 0 to 1, two decimal places
    bool needs_review = false;
    std::string rule;                                 // how and where it was found, or why not
    std::optional<int> page;                          // none when not found
    std::optional<std::string> found_text;            // at most FOUND_TEXT_LIMIT code points
    store::Method method = store::Method::template_;  // template, ai or manual

    bool operator==(const FieldResult&) const = default;
};

// One result per field, in the template's field order. `review_below` is
// the review threshold (a confidence equal to it is not flagged);
// `date_order` is the document's way of writing dates for fields with no
// order of their own, worked out from its text when not given. A
// statement template gives an empty list.
std::vector<FieldResult> apply_template(const Template& tmpl,
                                        const parser::ParsedDocument& document, double review_below,
                                        std::optional<std::string> date_order = std::nullopt);

// How much a value read from the page counts for: 1.0 for no page or a
// page not read by OCR; for OCR, 0.9 times its confidence's share of 95
// (70 when unknown), that share held between 0.5 and 1.
double ocr_factor(const parser::ParsedPage* page);

// True only for "money" read by OCR from a text whose first sum of money
// has no currency.
bool unsigned_ocr_amount(std::string_view value_type, const parser::ParsedPage* page,
                         std::string_view text);

}  // namespace corvane::extractor
