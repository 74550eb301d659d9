// The AI's answer is outside input: read_answer must never fail on it, give
// one result per field asked, and keep every result within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "extractor/ai.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static const std::vector<extractor::AiField> fields{
        {"total", "money", true, "dmy", ""},     {"date", "date", true, "mdy", ""},
        {"issued_by", "text", false, "dmy", ""}, {"qty", "integer", false, "dmy", ""},
        {"rate", "number", false, "dmy", ""},    {"colour", "colour", false, "dmy", ""},
    };
    static const parser::ParsedDocument document = [] {
        parser::ParsedDocument d(std::string(64, 'a'), 2, {});
        d.pages.emplace_back(1, 595, 842, "text", "Acme Ltd\nInvoice date 03/04/2026\nQty 4,");
        d.pages.emplace_back(2, 595, 842, "ocr", "Total due 12.50\nRate 1.5");
        d.pages.back().ocr_confidence = 80;
        return d;
    }();
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const auto results = extractor::read_answer(answer, fields, document, 0.7, "claude-opus-5");
    if (!results)
        return 0;
    if (results->size() != fields.size())
        std::abort();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const extractor::FieldResult& r = (*results)[i];
        if (r.name != fields[i].name || r.method != store::Method::ai)
            std::abort();
        if (!(r.confidence >= 0.0 && r.confidence <= 1.0))
            std::abort();
        if (r.page && (*r.page < 1 || *r.page > 2))
            std::abort();
        if (r.found_text && core::text::length(*r.found_text) > extractor::FOUND_TEXT_LIMIT)
            std::abort();
        if (!r.value && r.confidence != 0.0)
            std::abort();
        if (core::text::length(r.rule) > 300)
            std::abort();
    }
    return 0;
}
