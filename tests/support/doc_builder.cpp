#include "support/doc_builder.hpp"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "core/text.hpp"
#include "parser/layout.hpp"

namespace corvane::test {

PageBuilder::PageBuilder(Grid grid, double width, double height)
    : m_grid(grid), m_width(width), m_height(height) {}

double PageBuilder::x(int column) const {
    return m_grid.left + column * m_grid.char_width;
}

double PageBuilder::y(int row) const {
    return m_grid.top + row * m_grid.line_height;
}

PageBuilder& PageBuilder::line_at(int row, std::string_view text) {
    const std::u32string cells = core::text::to_u32(text);
    std::size_t i = 0;
    while (i < cells.size()) {
        if (cells[i] == U' ') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < cells.size() && cells[end] != U' ')
            ++end;
        const double top = y(row);
        m_words.push_back(parser::Word{core::text::from_u32(cells.substr(i, end - i)),
                                       x(static_cast<int>(i)), x(static_cast<int>(end)), top,
                                       top + m_grid.word_height});
        i = end;
    }
    m_next_row = row + 1;
    return *this;
}

PageBuilder& PageBuilder::line(std::string_view text) {
    return line_at(m_next_row, text);
}

PageBuilder& PageBuilder::lines(std::string_view text) {
    for (const std::string& row : core::text::split(text, '\n'))
        line(row);
    return *this;
}

PageBuilder& PageBuilder::skip(int count) {
    m_next_row += count;
    return *this;
}

PageBuilder& PageBuilder::word(std::string text, double x0, double top, double x1, double bottom) {
    m_words.push_back(parser::Word{std::move(text), x0, x1, top, bottom});
    return *this;
}

PageBuilder& PageBuilder::ocr(double confidence) {
    m_confidence = confidence;
    return *this;
}

parser::ParsedPage PageBuilder::build(int number) const {
    const bool empty = m_words.empty();
    parser::ParsedPage page(number, m_width, m_height,
                            std::string(m_confidence ? parser::METHOD_OCR
                                        : empty      ? parser::METHOD_BLANK
                                                     : parser::METHOD_TEXT),
                            parser::layout_text(m_words), m_words);
    page.ocr_confidence = m_confidence;
    return page;
}

DocBuilder::DocBuilder(Grid grid) : m_grid(grid) {
    static std::atomic<unsigned> counter{0};
    char digest[65];
    std::snprintf(digest, sizeof digest, "%064x", ++counter);
    m_sha256 = digest;
}

PageBuilder& DocBuilder::page() {
    return m_pages.emplace_back(m_grid);
}

DocBuilder& DocBuilder::sha256(std::string digest) {
    m_sha256 = std::move(digest);
    return *this;
}

parser::ParsedDocument DocBuilder::build() const {
    std::vector<parser::ParsedPage> pages;
    for (std::size_t i = 0; i < m_pages.size(); ++i)
        pages.push_back(m_pages[i].build(static_cast<int>(i) + 1));
    // Counted first: the moved-from list may be read after the move otherwise.
    const int count = static_cast<int>(pages.size());
    return parser::ParsedDocument(m_sha256, count, std::move(pages));
}

parser::ParsedDocument document_of(const std::vector<std::string>& page_texts, Grid grid) {
    DocBuilder builder(grid);
    for (const std::string& text : page_texts)
        builder.page().lines(text);
    return builder.build();
}

std::string grid_line(const std::vector<Cell>& cells) {
    std::u32string line;
    for (const Cell& cell : cells) {
        const std::u32string text = core::text::to_u32(cell.text);
        const int length = static_cast<int>(text.size());
        const int start = cell.right ? cell.column - length : cell.column;
        if (start < 0)
            throw std::invalid_argument("a cell starts before the grid: " + cell.text);
        if (line.size() < static_cast<std::size_t>(start + length))
            line.resize(static_cast<std::size_t>(start + length), U' ');
        for (int i = 0; i < length; ++i) {
            if (line[static_cast<std::size_t>(start + i)] != U' ')
                throw std::invalid_argument("cells overlap at: " + cell.text);
            line[static_cast<std::size_t>(start + i)] = text[static_cast<std::size_t>(i)];
        }
    }
    return core::text::from_u32(line);
}

std::vector<parser::Word> words_of(std::string_view text, Grid grid) {
    PageBuilder page(grid);
    page.lines(text);
    return page.words();
}

}  // namespace corvane::test
