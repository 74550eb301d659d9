// Template rules and the statement reader over arbitrary text laid out as
// words on a page: they must never crash or throw, every confidence must
// lie between 0 and 1 with its found text within its limit, every finding
// must name a page of the document, and a statement that is ready must
// have passed with no problem.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "extractor/engine.hpp"
#include "extractor/rules.hpp"
#include "extractor/statements/reader.hpp"
#include "extractor/templates.hpp"
#include "parser/layout.hpp"

namespace {

using namespace corvane;

// The order of the fields matters: the entry point takes fields[2] and its first rule for the
// keyword search, which is sort_code here, so a field added above it changes what is searched.
constexpr std::string_view TEMPLATE = R"(name = "Fuzz"
kind = "fields"

[[fields]]
name = "total"
type = "money"
required = true

[[fields.rules]]
kind = "keyword"
keywords = ["Total", "Amount due", "Balance"]
exclude = ["subtotal"]
occurrence = "last"

[[fields.rules]]
kind = "regex"
pattern = 'total\D{0,20}(\d[\d,]*\.\d\d)'

[[fields]]
name = "date"
type = "date"
kind = "keyword"
keywords = ["Date", "Invoice date"]
direction = "below"

[[fields]]
name = "sort_code"
type = "sort_code"
kind = "keyword"
keywords = ["Sort code", "Sort"]

[[fields]]
name = "supplier"
type = "text"
kind = "position"
page = -1
box = [0, 0, 300, 120]
)";

// Lines of the input become rows of words 6 points to a character; a
// form feed starts a new page, and a page of OCR when a "~" follows it.
parser::ParsedDocument document_of(std::string_view input) {
    std::vector<parser::ParsedPage> pages;
    std::vector<parser::Word> words;
    bool ocr = false;
    // Closes the page being built. The number is taken before the page is stored, so pages count
    // from 1 with no gaps.
    const auto finish = [&] {
        parser::ParsedPage page(static_cast<int>(pages.size()) + 1, 595, 842,
                                std::string(ocr ? parser::METHOD_OCR : parser::METHOD_TEXT),
                                parser::layout_text(words), words);
        if (ocr)
            page.ocr_confidence = 60;
        pages.push_back(std::move(page));
        words.clear();
    };
    int row = 0;
    for (const std::string& raw : core::text::split(input, '\n')) {
        std::string_view line = raw;
        if (!line.empty() && line.front() == '\f') {
            // The old page must be closed before ocr changes, because finish reads the flag for
            // the page it closes. Text that opens with a form feed therefore gives an empty page
            // 1.
            finish();
            ocr = line.size() > 1 && line[1] == '~';
            // "\f~Total" loses two characters and "\fTotal" one. A second form feed straight after
            // the first stays in the text as part of a word.
            line.remove_prefix(ocr ? 2 : 1);
            row = 0;
        }
        // Columns are counted in code points, so a letter of several bytes still takes one 6 point
        // cell.
        const std::u32string cells = core::text::to_u32(line);
        std::size_t i = 0;
        while (i < cells.size()) {
            if (cells[i] == U' ') {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < cells.size() && cells[end] != U' ')
                ++end;
            // In "Sort code" the words span 36 to 60 and 66 to 90 across. Rows are not wrapped:
            // row 67 has its top at 844, below the 842 point page.
            const double top = 40.0 + 12.0 * row;
            words.push_back(parser::Word{core::text::from_u32(cells.substr(i, end - i)),
                                         36.0 + 6.0 * static_cast<double>(i),
                                         36.0 + 6.0 * static_cast<double>(end), top, top + 9.0});
            i = end;
        }
        // Blank lines count too, and so leave a vertical gap between rows.
        ++row;
    }
    // Closes the last page, so even empty input gives a document of one page.
    finish();
    return parser::ParsedDocument("fuzz", static_cast<int>(pages.size()), std::move(pages));
}

void check(bool holds) {
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Parsed once, on the first input, and shared by later ones. Nothing here catches exceptions,
    // so anything thrown ends the run as a failure.
    static const extractor::Template tmpl =
        extractor::parse_template(TEMPLATE, "user", "/fuzz.toml");
    const std::string input =
        core::text::make_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const parser::ParsedDocument document = document_of(input);
    const int pages = static_cast<int>(document.pages.size());

    for (const extractor::FieldResult& result : extractor::apply_template(tmpl, document, 0.7)) {
        // A NaN confidence fails as well, since both comparisons are then false.
        check(result.confidence >= 0 && result.confidence <= 1);
        check(result.value.has_value() == result.page.has_value());
        if (result.page)
            check(*result.page >= 1 && *result.page <= pages);
        if (result.found_text)
            check(core::text::length(*result.found_text) <= extractor::FOUND_TEXT_LIMIT);
    }
    const extractor::DocumentView view(document);
    for (const extractor::Found& found :
         extractor::keyword_candidates(tmpl.fields[2].rules[0], tmpl.fields[2], view)) {
        // Checked before the page is looked up in the view below. Pages count from 1, but lines
        // from 0.
        check(found.page >= 1 && found.page <= pages);
        check(found.line >= 0 &&
              static_cast<std::size_t>(found.line) < view.page(found.page)->lines().size());
    }

    extractor::statements::StatementProfile profile;
    profile.bank = "Fuzz";
    const extractor::statements::StatementResult result =
        extractor::statements::read_statement(document, profile);
    if (result.ready())
        check(result.passed == true && result.problems.empty());
    // Together with the next check, this means a statement that did not pass must have had a
    // table.
    if (!result.found_table)
        check(result.transactions.empty() && result.problems.empty());
    if (result.passed == false)
        check(!result.problems.empty());
    return 0;
}
