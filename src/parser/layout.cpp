/*
 * Turns positioned words into lines and then into monospaced text whose columns follow the page.
 * Words are sorted by vertical middle and gathered around an anchor into lines; each line is cut
 * into phrases at wide gaps, and each phrase is padded out to the column its left edge gives.
 * Character width and line height come from medians, so a few odd words hardly move them.
 * Comparisons are written so that NaN edges still have a defined outcome. No state is kept between
 * calls.
 */
#include "parser/layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "core/text.hpp"

namespace corvane::parser {

namespace {

// A column further right than any real page reaches; it only keeps a
// word with an absurd position from making a line of millions of spaces.
constexpr double MAX_COLUMN = 100000.0;
// Bounds in points on the estimated width; a width the caller passes to layout_text is not held to
// them.
constexpr double MIN_CHAR_WIDTH = 1.5;
constexpr double MAX_CHAR_WIDTH = 12.0;
constexpr double MIN_HEIGHT = 1.0;
// Words inside a phrase are joined by one space, so two or more keep a phrase break visible.
constexpr std::size_t MIN_PHRASE_SPACES = 2;

// A total order on doubles with NaN after every number, so that sorting
// words with edges that are not numbers stays well defined.
bool less(double a, double b) {
    // NaN is less than nothing and two NaNs count as equal, which gives the strict weak ordering
    // std::sort requires.
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

// Sorts its own copy. The list must not be empty, or the even branch would index before its start.
// For 14, 10, 30, 12 the middle pair is 12 and 14, giving 13.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end(), less);
    std::size_t n = values.size();
    if (n % 2 == 1)
        return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double height_of(double top, double bottom) {
    double h = bottom - top;
    return h >= MIN_HEIGHT ? h : MIN_HEIGHT;  // NaN counts as the least height too
}

double middle(const Word& word) {
    return (word.top + word.bottom) / 2.0;
}

// Needs at least one word, because front() seeds the edges. Sorting comes first so that x0 and the
// text follow reading order; words whose x0 is NaN go last.
Line close_line(std::vector<Word> words) {
    std::stable_sort(words.begin(), words.end(),
                     [](const Word& a, const Word& b) { return less(a.x0, b.x0); });
    Line line;
    line.top = words.front().top;
    line.bottom = words.front().bottom;
    line.x0 = words.front().x0;
    line.x1 = words.front().x1;
    std::size_t size = 0;
    for (const Word& word : words)
        size += word.text.size() + 1;
    line.text.reserve(size);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& word = words[i];
        // A NaN edge in a later word fails these comparisons and leaves the line's edge as it was.
        if (word.top < line.top)
            line.top = word.top;
        if (word.bottom > line.bottom)
            line.bottom = word.bottom;
        if (word.x1 > line.x1)
            line.x1 = word.x1;
        if (i > 0)
            line.text += ' ';
        line.text += word.text;
    }
    line.words = std::move(words);
    return line;
}

// The column of a phrase starting at `x0`: nearest whole number, halves
// to even (the default rounding mode).
long column_of(double x0, double char_width) {
    double column = std::nearbyint(x0 / char_width);
    // Neither NaN nor infinity gives a usable column, and converting a NaN to long would be
    // undefined.
    if (!std::isfinite(column))
        return 0;
    return static_cast<long>(std::clamp(column, -MAX_COLUMN, MAX_COLUMN));
}

// Works in UTF-32 so that the string's size is a count of code points, which layout_text compares
// with column numbers.
void append_words(std::u32string& out, const std::vector<Word>& phrase) {
    for (std::size_t i = 0; i < phrase.size(); ++i) {
        if (i > 0)
            out += U' ';
        out += core::text::to_u32(phrase[i].text);
    }
}

}  // namespace

std::vector<Line> group_lines(const std::vector<Word>& words) {
    std::vector<Line> lines;
    if (words.empty())
        return lines;

    std::vector<double> middles(words.size());
    std::vector<double> heights(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        middles[i] = middle(words[i]);
        heights[i] = height_of(words[i].top, words[i].bottom);
    }
    std::vector<std::size_t> order(words.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices, so middles and heights stay aligned with the input. Equal middles go by x0,
    // then by input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (less(middles[a], middles[b]))
            return true;
        if (less(middles[b], middles[a]))
            return false;
        return less(words[a].x0, words[b].x0);
    });

    // Half the median word height: ten-point words give 5, so with the anchor at 100 a middle of
    // 104 joins the line and 106 opens the next.
    double tolerance = median(std::move(heights)) / 2.0;
    if (!(tolerance >= MIN_HEIGHT))
        tolerance = MIN_HEIGHT;

    std::vector<Word> open;
    double anchor = middles[order.front()];
    for (std::size_t index : order) {
        // The anchor stays at the middle of the word that opened the line.
        if (!open.empty() && !(std::fabs(middles[index] - anchor) <= tolerance)) {
            // Also reached when the distance is NaN, so a word without a usable middle gets a line
            // of its own.
            lines.push_back(close_line(std::move(open)));
            open.clear();
        }
        if (open.empty())
            anchor = middles[index];
        open.push_back(words[index]);
    }
    // The loop closes a line only when another begins, so the last one is still open here and
    // holds at least one word.
    lines.push_back(close_line(std::move(open)));
    return lines;
}

std::vector<std::vector<Word>> split_phrases(const std::vector<Word>& words, double char_width) {
    std::vector<std::vector<Word>> phrases;
    const double column_gap = char_width * PHRASE_GAP;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Measured from the word just before, not from the phrase's widest edge.
        double gap = i == 0 ? 0 : words[i].x0 - words[i - 1].x1;
        // The first word must open a phrase for back() to be valid. At width 5 a gap of 7.5 splits
        // and 7.4 does not; overlapping words stay together, and a NaN gap splits.
        if (i == 0 || !(gap < 0 || gap < column_gap))
            phrases.emplace_back();
        phrases.back().push_back(words[i]);
    }
    return phrases;
}

double estimate_char_width(const std::vector<Word>& words) {
    std::vector<double> widths;
    widths.reserve(words.size());
    for (const Word& word : words) {
        // Written as a negation so that NaN edges are skipped along with empty or reversed ones.
        if (!(word.x1 > word.x0))
            continue;
        std::size_t characters = core::text::length(word.text);
        if (characters < 2)
            continue;
        widths.push_back((word.x1 - word.x0) / static_cast<double>(characters));
    }
    if (widths.empty())
        return DEFAULT_CHAR_WIDTH;
    return std::clamp(median(std::move(widths)), MIN_CHAR_WIDTH, MAX_CHAR_WIDTH);
}

std::string layout_text(const std::vector<Word>& words, std::optional<double> char_width) {
    std::vector<Line> lines = group_lines(words);
    if (lines.empty())
        return {};

    // A width that is not a positive number cannot place anything: estimate.
    double width = char_width && *char_width > 0 && std::isfinite(*char_width)
                       ? *char_width
                       : estimate_char_width(words);

    std::vector<double> heights;
    heights.reserve(lines.size());
    for (const Line& line : lines)
        heights.push_back(height_of(line.top, line.bottom));
    const double blank_gap = median(std::move(heights)) * BLANK_LINE_GAP;

    std::vector<std::u32string> out;
    out.reserve(lines.size() * 2);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (i > 0 && line.top - lines[i - 1].bottom > blank_gap)
            out.emplace_back();

        std::u32string text;
        for (const std::vector<Word>& phrase : split_phrases(line.words, width)) {
            long column = column_of(phrase.front().x0, width);
            if (text.empty()) {
                if (column > 0)
                    text.append(static_cast<std::size_t>(column), U' ');
            } else {
                // With 15 characters written, column 20 needs 5 spaces; column 12 is already
                // passed, so the pad of -3 becomes the minimum of 2 and the phrase lands further
                // right.
                long pad = column - static_cast<long>(text.size());
                text.append(
                    std::max(static_cast<std::size_t>(std::max(pad, 0L)), MIN_PHRASE_SPACES), U' ');
            }
            append_words(text, phrase);
        }
        while (!text.empty() && core::text::is_space(text.back()))
            text.pop_back();
        out.push_back(std::move(text));
    }

    // The leftmost text ends at column 0.
    std::size_t indent = std::u32string::npos;
    // Empty lines are passed over, since their length of 0 would cancel the shift for the whole
    // page.
    for (const std::u32string& text : out) {
        if (text.empty())
            continue;
        indent = std::min(indent, std::min(text.find_first_not_of(U' '), text.size()));
    }
    std::string result;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0)
            result += '\n';
        // The newline is already written, so the line stays blank. Calling substr on it with a
        // larger indent would throw std::out_of_range.
        if (out[i].empty())
            continue;
        result += core::text::from_u32(std::u32string_view(out[i]).substr(indent));
    }
    return result;
}

}  // namespace corvane::parser
