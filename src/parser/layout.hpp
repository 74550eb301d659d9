#pragma once
// Positioned words into lines, lines into phrases, and a page into
// monospaced text that looks like the page. The same code lays out the
// PDF's own words and the words OCR read, so templates behave the same on
// a scanned copy. Every length and column counts code points.

#include <optional>
#include <string>
#include <vector>

#include "parser/document.hpp"

namespace corvane::parser {

// In points: the character width when no word can give one.
inline constexpr double DEFAULT_CHAR_WIDTH = 5.0;
// In line heights: a wider gap between two lines puts an empty line between them.
inline constexpr double BLANK_LINE_GAP = 1.2;
// In character widths: a gap this wide or wider between neighbours starts a new phrase.
inline constexpr double PHRASE_GAP = 1.5;

struct Line {
    double top = 0;     // the least top of its words
    double bottom = 0;  // the greatest bottom of its words
    // Never empty; by x0, words with equal x0 in the order they reached the line.
    std::vector<Word> words;
    std::string text;  // the words' texts joined by single spaces
    double x0 = 0;     // the first word's x0
    double x1 = 0;     // the greatest x1 of its words

    bool operator==(const Line&) const = default;
};

// The words that share a line: lines top to bottom, words left to right.
// A line is anchored at the middle of the word that opened it, so a
// sloping row is cut into several lines rather than chained into one.
std::vector<Line> group_lines(const std::vector<Word>& words);

// A line's words, given left to right, cut into phrases where the gap
// from the word just before is at least char_width * PHRASE_GAP.
std::vector<std::vector<Word>> split_phrases(const std::vector<Word>& words, double char_width);

// The typical width of one character: the median width per character of
// the words of two or more characters, within [1.5, 12.0];
// DEFAULT_CHAR_WIDTH when no word gives one.
double estimate_char_width(const std::vector<Word>& words);

// The page as monospaced text, lines joined by "\n" with none at the end.
// Without `char_width` (or with 0) the width is estimated from the words.
std::string layout_text(const std::vector<Word>& words,
                        std::optional<double> char_width = std::nullopt);

}  // namespace corvane::parser
