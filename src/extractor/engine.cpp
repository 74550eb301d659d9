/*
 * Gives each field of a template one result by trying its rules in order against a single view of
 * the document and keeping the first finding. The finding's confidence is then scaled by the
 * rule's place in the list and by how the page was read, rounded, capped for an unsigned sum read
 * by OCR, and only then compared with the review threshold. The wording that explains the result
 * is built up along the same path.
 */
#include "extractor/engine.hpp"

#include <algorithm>
#include <cmath>

#include "core/decimal.hpp"
#include "core/text.hpp"
#include "extractor/rules.hpp"
#include "extractor/values.hpp"

namespace corvane::extractor {

namespace {

// Looks for the OCR mark anywhere in the method, so a page whose method holds more than that mark
// still counts.
bool read_by_ocr(const parser::ParsedPage* page) {
    return page && page->method.find(parser::METHOD_OCR) != std::string::npos;
}

}  // namespace

double ocr_factor(const parser::ParsedPage* page) {
    if (!read_by_ocr(page))
        return 1.0;
    // A confidence of 76 gives a share of 0.8 and a factor of 0.72; one of 19 gives 0.2, which is
    // held at 0.5, so the factor is 0.45.
    const double confidence = page->ocr_confidence.value_or(OCR_CONFIDENCE_UNKNOWN);
    const double share = std::clamp(confidence / OCR_CONFIDENCE_FULL, OCR_CONFIDENCE_FLOOR, 1.0);
    return OCR_FACTOR * share;
}

bool unsigned_ocr_amount(std::string_view value_type, const parser::ParsedPage* page,
                         std::string_view text) {
    if (value_type != "money" || !read_by_ocr(page))
        return false;
    const std::optional<Money> money = parse_money(text);
    return money && !money->currency;
}

std::vector<FieldResult> apply_template(const Template& tmpl,
                                        const parser::ParsedDocument& document, double review_below,
                                        std::optional<std::string> date_order) {
    std::vector<FieldResult> out;
    if (tmpl.fields.empty())
        return out;
    const DocumentView view(document);
    const std::string document_order = date_order ? *date_order : document_date_order(view.text());
    for (const FieldSpec& spec : tmpl.fields) {
        // True only when the document's order decided the reading; a field with its own order gets
        // no note.
        const bool month_first = spec.type == "date" && !spec.date_order && document_order == "mdy";
        const std::string order = spec.date_order.value_or(document_order);

        FieldResult result;
        result.name = spec.name;
        result.value_type = spec.type;
        result.required = spec.required;

        std::optional<Found> found;
        // Declared outside the loop because the index of the rule that succeeded weighs the
        // confidence below: the third rule has k = 2 and a factor of 0.95 * 0.95 = 0.9025.
        std::size_t k = 0;
        for (; k < spec.rules.size(); ++k) {
            found = evaluate(spec.rules[k], spec, view, order);
            if (found)
                break;
        }
        // A missing value keeps confidence 0 whatever the threshold, and is flagged only when the
        // field is required.
        if (!found) {
            result.needs_review = spec.required;
            result.rule = spec.required ? "not found, and it is required" : "not found";
            out.push_back(std::move(result));
            continue;
        }

        const PageView* page_view = view.page(found->page);
        const parser::ParsedPage* page = page_view ? &page_view->page() : nullptr;
        double confidence = found->confidence * std::pow(FALLBACK_FACTOR, static_cast<double>(k)) *
                            ocr_factor(page);
        confidence = core::round_half_even(std::clamp(confidence, 0.0, 1.0), 2);
        std::string account = found->how;
        if (k > 0)
            account += ", by rule " + std::to_string(k + 1);
        if (read_by_ocr(page))
            account += ", read by OCR";
        // The cap comes after the rounding and can only lower the confidence.
        if (found->unsigned_amount && read_by_ocr(page)) {
            confidence = std::min(confidence, OCR_UNSIGNED_AMOUNT_CAP);
            account += UNSIGNED_AMOUNT_NOTE;
        }
        if (month_first)
            account += MONTH_FIRST_NOTE;

        result.value = std::move(found->value);
        result.page = found->page;
        result.confidence = confidence;
        result.needs_review = confidence < review_below;
        result.rule = std::move(account);
        result.found_text = core::text::cut(found->found_text, FOUND_TEXT_LIMIT);
        out.push_back(std::move(result));
    }
    return out;
}

}  // namespace corvane::extractor
