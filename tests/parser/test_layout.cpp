#include "parser/layout.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::parser {
namespace {

// A word on a row whose middle is `middle`, `height` high.
Word at(std::string text, double x0, double x1, double middle = 10, double height = 8) {
    return Word{std::move(text), x0, x1, middle - height / 2, middle + height / 2};
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& line : lines)
        out.push_back(line.text);
    return out;
}

std::vector<std::string> phrase_texts(const std::vector<std::vector<Word>>& phrases) {
    std::vector<std::string> out;
    for (const auto& phrase : phrases) {
        std::string text;
        for (const Word& word : phrase)
            text += (text.empty() ? "" : " ") + word.text;
        out.push_back(text);
    }
    return out;
}

using Texts = std::vector<std::string>;

TEST(Layout, NoWordsGiveNothing) {
    EXPECT_TRUE(group_lines({}).empty());
    EXPECT_TRUE(split_phrases({}, 5.0).empty());
    EXPECT_EQ(layout_text({}), "");
    EXPECT_EQ(estimate_char_width({}), DEFAULT_CHAR_WIDTH);
}

TEST(GroupLines, LinesTopToBottomWordsLeftToRight) {
    std::vector<Word> words = {
        at("world", 60, 90, 30),   at("Total", 0, 25, 50),    at("Hello", 10, 40, 30),
        at("£9.99", 100, 130, 51), at("first", 0, 20, 10, 4),
    };
    std::vector<Line> lines = group_lines(words);
    EXPECT_EQ(texts(lines), (Texts{"first", "Hello world", "Total £9.99"}));
    const Line& total = lines[2];
    EXPECT_EQ(total.top, 46.0);
    EXPECT_EQ(total.bottom, 55.0);
    EXPECT_EQ(total.x0, 0.0);
    EXPECT_EQ(total.x1, 130.0);
    ASSERT_EQ(total.words.size(), 2u);
    EXPECT_EQ(total.words[1].text, "£9.99");
}

TEST(GroupLines, LineFieldsComeFromAllItsWords) {
    // x1 is the greatest right edge, not the last word's; equal x0 keep
    // the order in which they reached the line.
    std::vector<Word> words = {
        {"wide", 0, 200, 10, 20}, {"b", 50, 60, 11, 21}, {"a", 50, 55, 9, 19}};
    std::vector<Line> lines = group_lines(words);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "wide a b");  // a's middle is higher, so it reached the line first
    EXPECT_EQ(lines[0].top, 9.0);
    EXPECT_EQ(lines[0].bottom, 21.0);
    EXPECT_EQ(lines[0].x1, 200.0);
}

TEST(GroupLines, ToleranceIsHalfTheMedianHeightFromTheAnchor) {
    struct Case {
        const char* why;
        std::vector<double> middles;
        double height;
        Texts lines;
    };
    const Case cases[] = {
        {"4.0 apart with height 8 join", {10, 14}, 8, {"a b"}},
        {"4.1 apart with height 8 do not", {10, 14.1}, 8, {"a", "b"}},
        {"the anchor does not move as words join", {0, 3, 6}, 8, {"a b", "c"}},
        {"a tolerance of at least 1.0 for tiny words", {10, 11}, 0.5, {"a b"}},
        {"tiny words beyond 1.0 are apart", {10, 11.5}, 0.5, {"a", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<Word> words;
        const char* names[] = {"a", "b", "c"};
        for (std::size_t i = 0; i < c.middles.size(); ++i) {
            words.push_back(at(names[i], 10.0 * static_cast<double>(i),
                               10.0 * static_cast<double>(i) + 5, c.middles[i], c.height));
        }
        EXPECT_EQ(texts(group_lines(words)), c.lines) << c.why;
    }
}

TEST(SplitPhrases, GapFromTheWordJustBefore) {
    struct Case {
        const char* why;
        std::vector<Word> words;
        Texts phrases;
    };
    const Case cases[] = {
        {"7.4 apart is one phrase", {at("a", 0, 10), at("b", 17.4, 20)}, {"a b"}},
        {"7.5 apart is two", {at("a", 0, 10), at("b", 17.5, 20)}, {"a", "b"}},
        {"overlapping words join", {at("a", 0, 10), at("b", 5, 20)}, {"a b"}},
        // b reaches far right, but c is measured from b's own edge.
        {"not from the widest edge",
         {at("a", 0, 100), at("b", 50, 60), at("c", 70, 80)},
         {"a b", "c"}},
        {"one word", {at("a", 0, 10)}, {"a"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(phrase_texts(split_phrases(c.words, 5.0)), c.phrases) << c.why;
    }
}

TEST(EstimateCharWidth, MedianPerCharacterWithinBounds) {
    struct Case {
        const char* why;
        std::vector<Word> words;
        double width;
    };
    const Case cases[] = {
        {"one character gives nothing", {at("a", 0, 10)}, DEFAULT_CHAR_WIDTH},
        {"zero width gives nothing", {at("abc", 10, 10)}, DEFAULT_CHAR_WIDTH},
        {"median of an odd count", {at("ab", 0, 8), at("abcd", 0, 24), at("abc", 0, 30)}, 6.0},
        {"median of an even count", {at("ab", 0, 8), at("ab", 0, 12)}, 5.0},
        {"code points, not bytes", {at("££", 0, 14)}, 7.0},
        {"raised to 1.5", {at("abcde", 0, 4)}, 1.5},   // 0.8 a character
        {"lowered to 12.0", {at("ab", 0, 40)}, 12.0},  // 20.0 a character
    };
    for (const Case& c : cases)
        EXPECT_EQ(estimate_char_width(c.words), c.width) << c.why;
}

TEST(LayoutText, Columns) {
    struct Case {
        const char* why;
        std::vector<Word> words;
        double char_width;
        std::string text;
    };
    const Case cases[] = {
        {"a single word stands alone wherever it is", {at("Total", 300, 330, 500)}, 0, "Total"},
        {"phrases keep their columns",
         {at("Date", 0, 20), at("Amount", 100, 130)},
         5.0,
         "Date" + std::string(16, ' ') + "Amount"},
        {"phrases are at least two spaces apart",
         {at("Date", 0, 10), at("Amount", 17.5, 40)},
         5.0,
         "Date  Amount"},
        {"words inside a phrase are one space apart",
         {at("a", 0, 10), at("b", 16, 20)},
         5.0,
         "a b"},
        {"column 2.5 rounds to 2", {at("x", 0, 1, 10), at("y", 25, 26, 20)}, 10.0, "x\n  y"},
        {"column 3.5 rounds to 4", {at("x", 0, 1, 10), at("y", 35, 36, 20)}, 10.0, "x\n    y"},
        {"lengths count code points",
         {at("£££", 0, 10), at("b", 50, 51)},
         5.0,
         "£££" + std::string(7, ' ') + "b"},
        {"the common indent goes", {at("a", 60, 61, 10), at("b", 80, 81, 20)}, 10.0, "a\n  b"},
        {"a width of 0 is estimated",  // "ab" gives 5 a character
         {at("ab", 0, 10), at("cd", 40, 50)},
         0,
         "ab      cd"},
    };
    for (const Case& c : cases) {
        std::optional<double> width = c.char_width;
        EXPECT_EQ(layout_text(c.words, width), c.text) << c.why;
    }
    EXPECT_EQ(layout_text({at("ab", 0, 10), at("cd", 40, 50)}), "ab      cd");
}

TEST(LayoutText, OneEmptyLineForAWideGap) {
    auto row = [](std::string text, double top) {
        return Word{std::move(text), 0, 5, top, top + 8};
    };
    // Line height 8: a gap greater than 9.6 puts one empty line in.
    EXPECT_EQ(layout_text({row("a", -8), row("b", 9.6)}, 5.0), "a\nb");
    EXPECT_EQ(layout_text({row("a", -8), row("b", 10)}, 5.0), "a\n\nb");
    EXPECT_EQ(layout_text({row("a", -8), row("b", 500)}, 5.0), "a\n\nb");
    EXPECT_EQ(layout_text({row("a", -8), row("b", 10), row("c", 18), row("d", 40)}, 5.0),
              "a\n\nb\nc\n\nd");
}

TEST(LayoutText, TrailingWhitespaceGoes) {
    // A word that is only a no-break space leaves nothing at the end of its line.
    EXPECT_EQ(layout_text({at("a", 0, 5), at("\u00a0", 50, 55)}, 5.0), "a");
}

TEST(LayoutText, EdgesThatAreNotNumbersDoNotBreakIt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Word> words = {at("a", 0, 10),
                               {"b", nan, nan, nan, nan},
                               at("c", inf, inf),
                               at("d", -inf, 5),
                               {"e", 1e300, 1e301, 10, 18}};
    std::string text = layout_text(words);
    for (const char* w : {"a", "b", "c", "d", "e"})
        EXPECT_NE(text.find(w), std::string::npos);
    EXPECT_LT(text.size(), 1000000u);
    EXPECT_EQ(group_lines(words).size(), 2u);
}

}  // namespace
}  // namespace corvane::parser
