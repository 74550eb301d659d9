// The document builder the extraction tests stand on: words land where
// their characters stand on the grid, and pages look like the page reader's.
#include "support/doc_builder.hpp"

#include <gtest/gtest.h>

#include "parser/layout.hpp"

namespace corvane::test {
namespace {

TEST(DocBuilder, WordsWhereTheirCharactersStand) {
    const Grid grid(5.0, 10.0);
    DocBuilder doc(grid);
    doc.page().line("Total  £12.50").skip(2).line(grid_line({right_at(8, "9.99"), {10, "x"}}));
    doc.page().ocr(87.5).lines("Scanned\n\nline");
    const parser::ParsedDocument built = doc.build();
    ASSERT_EQ(built.page_count, 2);
    EXPECT_EQ(built.sha256.size(), 64u);
    EXPECT_NE(DocBuilder().build().sha256, DocBuilder().build().sha256);

    const parser::ParsedPage& first = built.pages[0];
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(first.method, parser::METHOD_TEXT);
    EXPECT_EQ(first.ocr_confidence, std::nullopt);
    ASSERT_EQ(first.words.size(), 4u);
    // "£12.50" starts at column 7 and is six code points wide.
    EXPECT_EQ(first.words[1], (parser::Word{"£12.50", 36 + 7 * 5.0, 36 + 13 * 5.0, 40, 49}));
    // Row 3 after two rows left empty; the figure ends at column 8.
    EXPECT_EQ(first.words[2], (parser::Word{"9.99", 36 + 4 * 5.0, 36 + 8 * 5.0, 70, 79}));
    EXPECT_EQ(first.text, parser::layout_text(first.words));
    EXPECT_EQ(parser::group_lines(first.words).size(), 2u);

    const parser::ParsedPage& second = built.pages[1];
    EXPECT_EQ(second.method, parser::METHOD_OCR);
    EXPECT_EQ(second.ocr_confidence, 87.5);
    ASSERT_EQ(second.words.size(), 2u);
    EXPECT_EQ(second.words[1].top, 40 + 2 * 10.0);

    EXPECT_EQ(document_of({"", "a"}).pages[0].method, parser::METHOD_BLANK);
    EXPECT_THROW(grid_line({{0, "abc"}, {2, "x"}}), std::invalid_argument);
    EXPECT_THROW(grid_line({right_at(2, "abc")}), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::test
