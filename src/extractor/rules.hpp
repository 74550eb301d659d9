#pragma once
// Carrying out one template rule over a parsed document: beside a keyword
// label, by a regular expression over the text, or inside a box on a
// page. Each finding holds the value in its stored form, how sure the rule
// is, the page, the text the value was read from and where it was found in
// words, so a person reviewing it can check it.
//
// Offsets into a view's text count code points, never bytes, so page
// attribution is the same whatever characters ("£", accents) the text holds.
//
// Nothing here throws for any document: every way of not finding a value
// gives none. A view is used on one thread; the keyword-pattern cache is
// shared by every thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extractor/templates.hpp"
#include "parser/document.hpp"
#include "parser/layout.hpp"

namespace corvane::extractor {

inline constexpr double CONFIDENCE_RIGHT = 0.9;
inline constexpr double CONFIDENCE_BELOW = 0.85;
inline constexpr double CANDIDATE_STEP = 0.05;
inline constexpr double DISAGREEMENT_PENALTY = 0.1;
inline constexpr std::size_t RIGHT_REACH_PHRASES = 3;
inline constexpr double BELOW_REACH_LINES = 3.0;  // heights of the label's line
inline constexpr double BELOW_SLACK_CHARS = 2.0;  // character widths
inline constexpr double CONFIDENCE_PATTERN_ONE = 0.9;
inline constexpr double CONFIDENCE_PATTERN_REPEATED = 0.8;
inline constexpr double CONFIDENCE_PATTERN_VARIED = 0.65;
inline constexpr double CONFIDENCE_BOX = 0.85;
inline constexpr double CONFIDENCE_BOX_SEVERAL_LINES = 0.75;
inline constexpr std::size_t KEYWORD_CACHE_SIZE = 512;
// The page break between two pages' texts in a document's text.
inline constexpr std::string_view PAGE_BREAK = "\n\f\n";

// One finding of a rule.
struct Found {
    std::string value;  // stored form (normalise)
    // Not yet rounded or clamped; can fall to 0 or below only for a
    // candidate very far down the list below a label.
    double confidence = 0;
    int page = 0;            // the page's number
    std::string found_text;  // the candidate, the captured text or the box's text
    // "right of '{keyword}' on page {n}", "below '{keyword}' on page {n}",
    // "matched the pattern on page {n}" or "inside the box on page {n}",
    // with the keyword as the rule holds it.
    std::string how;
    int line = -1;  // a keyword finding: its label's line among the page's lines
    // A sum of money with no currency sign or code beside its figure
    // (`unsigned` itself is a C++ keyword); false for every other type.
    bool unsigned_amount = false;

    bool operator==(const Found&) const = default;
};

// One page prepared for rules; its lines, character width and phrases are
// worked out the first time they are asked for and kept.
class PageView {
public:
    explicit PageView(const parser::ParsedPage& page) : m_page(&page) {}

    const parser::ParsedPage& page() const { return *m_page; }
    // parser::group_lines over the page's words.
    const std::vector<parser::Line>& lines() const;
    // parser::estimate_char_width over the page's words.
    double char_width() const;
    // For line `index`: the index of each phrase's first word
    // (parser::split_phrases with the page's character width), ascending,
    // the first always 0.
    const std::vector<std::size_t>& phrase_starts(std::size_t index) const;
    // The lines' texts joined by "\n", and the byte offset of each line in it.
    const std::string& joined_lines() const;
    const std::vector<std::size_t>& line_starts() const;

private:
    void join() const;

    const parser::ParsedPage* m_page;
    mutable std::optional<std::vector<parser::Line>> m_lines;
    mutable std::optional<double> m_char_width;
    mutable std::vector<std::optional<std::vector<std::size_t>>> m_phrase_starts;
    mutable std::optional<std::string> m_joined;
    mutable std::vector<std::size_t> m_line_starts;
};

// A parsed document prepared once for every rule of every field. It keeps
// a reference: the document must outlive the view.
class DocumentView {
public:
    explicit DocumentView(const parser::ParsedDocument& document);
    DocumentView(parser::ParsedDocument&&) = delete;
    DocumentView(const DocumentView&) = delete;
    DocumentView& operator=(const DocumentView&) = delete;

    const parser::ParsedDocument& document() const { return *m_document; }
    const std::vector<PageView>& pages() const { return m_pages; }
    // The pages' texts joined by PAGE_BREAK, as the document's own text.
    const std::string& text() const { return m_text; }
    // Per page, the code-point offset in text() where its text begins.
    const std::vector<std::size_t>& page_starts() const { return m_page_starts; }

    // 1 for the first page, -1 for the last (-2 the one before); 0 and
    // numbers beyond either end give nullptr.
    const PageView* page(int64_t number) const;
    // Every page for none, else that one page, or none when there is no such page.
    std::vector<const PageView*> pages_for(std::optional<int64_t> number) const;
    // How many page starts lie at or before the code-point offset: the
    // number, from 1, of the page in whose text (or the break after it)
    // the offset falls.
    int page_number_at(std::size_t offset) const;
    // The same for a byte offset into text(), as the regex engine gives.
    int page_number_at_byte(std::size_t byte_offset) const;

private:
    const parser::ParsedDocument* m_document;
    std::vector<PageView> m_pages;
    std::string m_text;
    std::vector<std::size_t> m_page_starts;
    std::vector<std::size_t> m_page_byte_starts;
};

// The finding of one rule for one field, or none. The field's type and
// date order come from `spec` (no order reads day first). A regex rule
// made in code without a pattern is refused with std::invalid_argument.
std::optional<Found> evaluate(const Rule& rule, const FieldSpec& spec, const DocumentView& view);

// Every finding of a keyword rule: for each keyword in turn, every label
// on every page searched, in page order, line order and left to right,
// each label's finding once it gives a value. No choice by occurrence and
// nothing taken off for disagreement; a place two keywords match is found
// twice. Accepts rules made in code (exclude phrases need not be folded).
std::vector<Found> keyword_candidates(const Rule& rule, const FieldSpec& spec,
                                      const DocumentView& view);

// The same with the date order given, in place of the field's own.
std::optional<Found> evaluate(const Rule& rule, const FieldSpec& spec, const DocumentView& view,
                              std::string_view date_order);

}  // namespace corvane::extractor
