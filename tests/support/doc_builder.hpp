#pragma once
// Parsed documents for tests, drawn from lines of text on a character grid.
//
// Every character of a text line is one cell of the grid, so a line typed
// as it would print ("05 Jan   Card payment      12.00    88.00") puts each
// word where it stands: a word starting at column c of row r spans
// [left + c * char_width, left + (c + length) * char_width] and
// [top + r * line_height, top + r * line_height + word_height] in points
// from the page's top-left corner. Words are the runs of characters other
// than spaces; lengths count code points. Pages get their text laid out
// with parser::layout_text, as the page reader does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/document.hpp"

namespace corvane::test {

struct Grid {
    Grid() = default;
    Grid(double char_width, double line_height)
        : char_width(char_width), line_height(line_height) {}

    double char_width = 6.0;
    double line_height = 12.0;
    double word_height = 9.0;
    double left = 36.0;
    double top = 40.0;
};

// One page under construction. Rows are numbered from 0 at the grid's top.
class PageBuilder {
public:
    explicit PageBuilder(Grid grid = {}, double width = 595.0, double height = 842.0);

    // The next row (after the last one written) holds `text`.
    PageBuilder& line(std::string_view text);
    // Several rows, one per "\n"-separated line; an empty line leaves its row empty.
    PageBuilder& lines(std::string_view text);
    // Leaves `count` rows empty.
    PageBuilder& skip(int count = 1);
    // `text` on row `row`; later rows continue after it.
    PageBuilder& line_at(int row, std::string_view text);
    // One word at exact coordinates, for what a grid cannot show (a
    // sloping line, a heading word off the grid).
    PageBuilder& word(std::string text, double x0, double top, double x1, double bottom);
    // Marks the page as read by OCR with this mean confidence (0 to 100).
    PageBuilder& ocr(double confidence);

    // The grid position of a column and a row, for tests that compute edges.
    double x(int column) const;
    double y(int row) const;

    const std::vector<parser::Word>& words() const { return m_words; }
    parser::ParsedPage build(int number) const;

private:
    Grid m_grid;
    double m_width;
    double m_height;
    int m_next_row = 0;
    std::vector<parser::Word> m_words;
    std::optional<double> m_confidence;
};

// A document of pages in order. Its SHA-256 is 64 hex digits made from a
// counter unless one is given, so two built documents never share one.
class DocBuilder {
public:
    explicit DocBuilder(Grid grid = {});

    // A new page at the end, on the builder's grid.
    PageBuilder& page();
    DocBuilder& sha256(std::string digest);

    parser::ParsedDocument build() const;

private:
    Grid m_grid;
    std::vector<PageBuilder> m_pages;
    std::string m_sha256;
};

// One text placed on a grid line: starting at `column`, or ending there
// (its last character in the cell before `column`) when right-aligned.
struct Cell {
    Cell(int column, std::string text, bool right = false)
        : column(column), text(std::move(text)), right(right) {}

    int column;
    std::string text;
    bool right;
};
inline Cell right_at(int column, std::string text) {
    return Cell(column, std::move(text), true);
}

// A grid line holding the cells (spaces elsewhere), for tables whose
// columns must line up: {{0, "Date"}, {10, "Details"}, right_at(52, "12.50")}.
// Cells must not overlap.
std::string grid_line(const std::vector<Cell>& cells);

// A document of one page per text, each text's lines as rows.
parser::ParsedDocument document_of(const std::vector<std::string>& page_texts, Grid grid = {});

// The words of one text's lines on a fresh page, as the page reader gives them.
std::vector<parser::Word> words_of(std::string_view text, Grid grid = {});

}  // namespace corvane::test
