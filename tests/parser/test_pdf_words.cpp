// How the page reader groups characters into words on files as real tools
// write them: gaps drawn only as moves of the text position, text drawn
// twice to look bold, and text placed where nobody sees it.

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bank_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "parser/covered.hpp"
#include "parser/pdf.hpp"
#include "support/pdf_builder.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::parser {
namespace {

using test::BoxStyle;
using test::PdfBuilder;
using test::TextStyle;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Saves what a test has drawn, parses it and hands back the first page or just its words. No OCR
// engine is passed, so what comes back is the text held in the PDF itself, never a reading of the
// page's picture.
class PdfWordsTest : public ::testing::Test {
protected:
    // Returns the page by value, since the outcome that owns it ends with this function.
    ParsedPage page_of(const PdfBuilder& builder) {
        auto path = m_dir.path() / fmt::format("f{}.pdf", ++m_files);
        builder.save(path);
        ParseRequest request;
        request.path = path.string();
        request.sha256 = std::string(64, 'e');
        ParseOutcome outcome = parse_pdf(request);
        if (!outcome.document) {
            // The ASSERT macros cannot be used in a function that returns a value. This records
            // the failure with its reason and returns an empty page, so the test goes on to its
            // own checks without reading a missing document.
            ADD_FAILURE() << outcome.status << ": " << outcome.error.value_or("");
            return {};
        }
        return outcome.document->pages.at(0);
    }
    // Keeps the order of page.words, so tests that use ElementsAre check the reading order as well
    // as the grouping.
    std::vector<std::string> texts_of(const PdfBuilder& builder) {
        std::vector<std::string> texts;
        for (const Word& word : page_of(builder).words)
            texts.push_back(word.text);
        return texts;
    }

    test::TempDir m_dir;
    int m_files = 0;
};

TEST_F(PdfWordsTest, GapsDrawnAsMovesSplitWordsAndTightLettersDoNot) {
    struct Case {
        const char* rule;
        std::vector<std::string> parts;
        // A share of the font size, so 0.10 at 5 pt is a move of 0.5 pt. Below zero the parts are
        // drawn closer together, as kerning does.
        double gap_em;  // after each part, as a TJ move
        TextStyle style;
        std::vector<std::string> words;
    };
    // Spacing is in points here, unlike gap_em: the letter-spaced heading passes 0.05 * 14, which
    // is 0.7 pt after each letter.
    auto style = [](double size, std::string font = "Helvetica", double spacing = 0,
                    double angle = 0) {
        TextStyle s;
        s.size = size;
        s.font = std::move(font);
        s.char_spacing = spacing;
        s.angle = angle;
        return s;
    };
    // Together the cases fix the rule from both sides: gaps of 0.10 em and more must split, 0.05
    // em and less must not. The same holds at every size, font and angle tried. The footer's 0.76
    // pt at 5.6 pt comes to about 0.136 em, so it must split although the move is under a point.
    const std::vector<Case> cases = {
        {"a sort code's groups at 5 pt, 0.1 em apart",
         {"69", "99", "22"},
         0.10,
         style(5),
         {"69", "99", "22"}},
        {"the footer seen in a real file: 5.6 pt, 0.76 pt apart",
         {"699", "922", "99"},
         0.76 / 5.6,
         style(5.6),
         {"699", "922", "99"}},
        {"groups at 8 pt, 0.15 em apart",
         {"69", "99", "22"},
         0.15,
         style(8, "Times-Roman"),
         {"69", "99", "22"}},
        {"an account's groups at 12 pt, 0.2 em apart",
         {"12", "34", "56", "78"},
         0.20,
         style(12, "Courier"),
         {"12", "34", "56", "78"}},
        {"an account's groups at 6 pt, 0.12 em apart",
         {"12", "34", "56", "78"},
         0.12,
         style(6),
         {"12", "34", "56", "78"}},
        {"two amounts in neighbouring cells",
         {"120.00", "24.00"},
         0.3,
         style(9),
         {"120.00", "24.00"}},
        {"table cells with words",
         {"Abschlag", "Lagerware"},
         0.12,
         style(7),
         {"Abschlag", "Lagerware"}},
        {"a heading letter-spaced by 0.05 em stays one word",
         {"INVOICE"},
         0,
         style(14, "Helvetica", 0.05 * 14),
         {"INVOICE"}},
        {"letters moved 0.05 em apart by TJ stay one word",
         {"T", "O", "T", "A", "L"},
         0.05,
         style(10),
         {"TOTAL"}},
        {"a kerned pair stays one word", {"A", "V", "ERAGE"}, -0.08, style(12), {"AVERAGE"}},
        {"another kerned pair", {"T", "o", "tal"}, -0.07, style(11, "Times-Roman"), {"Total"}},
        {"a line turned a quarter follows the same rule",
         {"69", "99", "22"},
         0.12,
         style(10, "Helvetica", 0, 90),
         {"69", "99", "22"}},
        {"a line turned 30 degrees follows the same rule",
         {"12", "34", "56"},
         0.15,
         style(10, "Helvetica", 0, 30),
         {"12", "34", "56"}},
        {"a turned kerned word stays one",
         {"A", "V", "ERAGE"},
         -0.08,
         style(10, "Helvetica", 0, 30),
         {"AVERAGE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        PdfBuilder builder;
        builder.page();
        builder.pieces(200, 300, c.parts, c.gap_em, c.style);
        // Enough other text that the page is read as text, far from the case.
        builder.text(72, 700, "Thank you for your business with us");
        std::vector<std::string> words = texts_of(builder);
        // Drops the filler line by its words, so no case may use one of these as a word of its
        // own. A change to the filler text has to be made here too.
        words.erase(std::remove_if(words.begin(), words.end(),
                                   [](const std::string& w) {
                                       return w == "Thank" || w == "you" || w == "for" ||
                                              w == "your" || w == "business" || w == "with" ||
                                              w == "us";
                                   }),
                    words.end());
        // Order is left out because some cases are turned, and their words do not follow one
        // another along a level line.
        EXPECT_THAT(words, UnorderedElementsAreArray(c.words));
    }
}

// Files whose font program draws some glyphs narrower than the widths the
// file declares for them: MuPDF's boxes then leave a gap after those letters
// inside words (0.09 to 0.11 em after "r" and "J" in Times-family files),
// wider than the rule for a word gap measured on the boxes.
TEST_F(PdfWordsTest, AFontsOwnLetterGapsDoNotSplitWords) {
    struct Case {
        const char* rule;
        double size;
        int extra;  // thousandths of the size declared beyond the glyph's advance
    };
    const std::vector<Case> cases = {
        {"7 pt, 0.09 em after r and J", 7, 90},
        {"9 pt, 0.10 em", 9, 100},
        {"10 pt, 0.11 em", 10, 110},
        {"12 pt, 0.11 em", 12, 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        TextStyle times;
        times.size = c.size;
        times.font = "Times-Roman";
        // The letters are drawn as usual but the file claims more room for them. At 7 pt, 90
        // thousandths leave 0.63 pt after each r and J, and that must not end the word.
        times.wider = {{'r', c.extra}, {'J', c.extra}};
        PdfBuilder builder;
        builder.page();
        builder.text(72, 100, "Verkäufer Bruttosumme Zahlbetrag Steuerbasisbetrag", times);
        // Chosen for r and J in the middle and at the start of words, with a mail address and a
        // number with a full stop that must also stay whole.
        builder.text(72, 130, "Handelsrechnung vom 3. Januar 2026 an rechnung@example.de", times);
        // Words apart by a move alone, at the narrowest word gap of such files.
        builder.pieces(72, 160, {"Zahlbetrag", "Brutto", "Jahr"}, 0.12, times);
        // The last three words are 0.12 em apart, barely more than the 0.11 em the font itself
        // leaves inside words in two of the cases. Both are expected to come out right, so the
        // width of the gap between boxes cannot be the whole rule.
        EXPECT_THAT(texts_of(builder),
                    ElementsAre("Verkäufer", "Bruttosumme", "Zahlbetrag", "Steuerbasisbetrag",
                                "Handelsrechnung", "vom", "3.", "Januar", "2026", "an",
                                "rechnung@example.de", "Zahlbetrag", "Brutto", "Jahr"));
    }
}

// Guards the removal of text drawn twice from going too far. Two equal letters side by side, such
// as the l's in Balloon, come very close in narrow type but are both part of the word.
TEST_F(PdfWordsTest, EqualLettersInNarrowOrTightTypeAllStay) {
    struct Case {
        const char* rule;
        double scale;       // percent
        double spacing_em;  // character spacing
    };
    const std::vector<Case> cases = {
        {"a face at 75% width, -0.035 em", 75, -0.035},
        {"a face at 80% width, -0.02 em", 80, -0.02},
        {"full width, -0.08 em", 100, -0.08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        TextStyle tight;
        tight.size = 10;
        tight.horizontal_scale = c.scale;
        // Turns the share into points: -0.035 at 10 pt is -0.35 pt. An l in Helvetica is 0.222 em
        // wide, so in the tightest cases two of them start less than 1.5 pt apart, not far from
        // the 0.5 pt at which a second copy must still be dropped.
        tight.char_spacing = c.spacing_em * tight.size;
        PdfBuilder builder;
        builder.page();
        builder.text(72, 100, "Balloon Hawaii Sallee Llewellyn", tight);
        builder.text(72, 700, "Thank you for your business");
        EXPECT_THAT(texts_of(builder), ElementsAre("Balloon", "Hawaii", "Sallee", "Llewellyn",
                                                   "Thank", "you", "for", "your", "business"));
    }
}

// A copy has to be judged by the whole word, not letter by letter. When "12,50" is drawn over
// "12,00", every character but the 5 falls on an equal one, so dropping equal letters would leave
// a lone "5" of the corrected amount.
TEST_F(PdfWordsTest, AWordDrawnOverAnotherKeepsEveryLetterOfBoth) {
    struct Case {
        const char* rule;
        std::string first, second;
    };
    const std::vector<Case> cases = {
        {"a label over another sharing its first letter", "Total", "Tax"},
        {"a corrected amount over the old one", "12,00", "12,50"},
        {"a corrected number differing in its last digit", "INV-1001", "INV-1002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        PdfBuilder builder;
        builder.page();
        builder.text(72, 100, c.first);
        builder.text(72, 100, c.second);
        builder.text(72, 700, "Thank you for your business");
        // Both stay, in the order they were drawn.
        EXPECT_THAT(texts_of(builder),
                    ElementsAre(c.first, c.second, "Thank", "you", "for", "your", "business"));
    }
}

// Type set by tools other than our own: groff's PostScript made into a PDF
// by Ghostscript, which embeds its own fonts (Times, Helvetica Narrow,
// Palatino, Courier) with their own advances and widths.
TEST_F(PdfWordsTest, TypeSetByOtherToolsReadsAsTyped) {
    std::optional<std::filesystem::path> groff = core::find_on_path("groff");
    std::optional<std::filesystem::path> ps2pdf = core::find_on_path("ps2pdf");
    // Without the tools the test is skipped on a developer's machine but fails under CI, so that
    // it cannot quietly stop running there.
    if (!groff || !ps2pdf) {
        if (test::under_ci())
            FAIL() << "groff and ps2pdf are installed by scripts/setup";
        GTEST_SKIP() << "groff or ps2pdf not installed";
    }
    // Each line: groff's font name and the text typed, in groff's escapes.
    struct Line {
        const char* font;
        double size;
        // "\\[:a]" reaches groff as \[:a], its escape for ä, which keeps the source plain ASCII.
        const char* typed;
        std::vector<std::string> words;
    };
    const std::vector<Line> lines = {
        {"TR",
         9,
         "Verk\\[:a]ufer Bruttosumme Zahlbetrag Steuerbasisbetrag Handelsrechnung Januar",
         {"Verkäufer", "Bruttosumme", "Zahlbetrag", "Steuerbasisbetrag", "Handelsrechnung",
          "Januar"}},
        {"TB",
         9,
         "Rechnungsbetrag Balloon Hawaii Sallee Llewellyn rechnung@example.de",
         {"Rechnungsbetrag", "Balloon", "Hawaii", "Sallee", "Llewellyn", "rechnung@example.de"}},
        {"HNR",
         7,
         "Balloon Hawaii Sallee Zahlbetrag Januar Account 12345678",
         {"Balloon", "Hawaii", "Sallee", "Zahlbetrag", "Januar", "Account", "12345678"}},
        {"PR",
         10,
         "Verk\\[:a]ufer Steuerbasisbetrag Handelsrechnung Brutto Jahr",
         {"Verkäufer", "Steuerbasisbetrag", "Handelsrechnung", "Brutto", "Jahr"}},
        {"CR", 11, "Total 12,50 Invoice 1002", {"Total", "12,50", "Invoice", "1002"}},
    };
    std::string source;
    std::vector<std::string> expected;
    for (const Line& line : lines) {
        // Sets the font and size, then the text; .br ends the line, since groff would otherwise
        // run the pieces together into one paragraph.
        source += fmt::format(".ft {}\n.ps {}\n{}\n.br\n", line.font, line.size, line.typed);
        // Added in the order typed, because the words are compared in reading order at the end.
        expected.insert(expected.end(), line.words.begin(), line.words.end());
    }
    core::SpawnOptions typeset;
    typeset.argv = {groff->string(), "-Tps"};
    // groff is given no file name, so it reads the source from standard input and writes its
    // PostScript to standard output.
    typeset.pipe_stdin = typeset.pipe_stdout = true;
    typeset.discard_stderr = true;
    core::RunResult ps = core::run_process(typeset, std::chrono::seconds(60), source);
    ASSERT_TRUE(ps.status.success());
    auto ps_path = m_dir.path() / "typed.ps";
    auto pdf_path = m_dir.path() / "typed.pdf";
    // ps2pdf is called with file paths, so the PostScript has to be on disk first.
    test::write_bytes(ps_path, ps.out);
    core::SpawnOptions convert;
    convert.argv = {ps2pdf->string(), ps_path.string(), pdf_path.string()};
    convert.discard_stdout = convert.discard_stderr = true;
    // Stops here if the conversion fails, so that a broken tool is not mistaken for a fault in the
    // parser.
    ASSERT_TRUE(core::run_process(convert, std::chrono::seconds(60)).status.success());

    // The request is made by hand because page_of takes a builder, and this file was made by other
    // programs.
    ParseRequest request;
    request.path = pdf_path.string();
    request.sha256 = std::string(64, 'e');
    ParseOutcome outcome = parse_pdf(request);
    ASSERT_TRUE(outcome.document) << outcome.error.value_or("");
    std::vector<std::string> words;
    for (const Word& word : outcome.document->pages.at(0).words)
        words.push_back(word.text);
    EXPECT_THAT(words, ElementsAreArray(expected));
}

TEST_F(PdfWordsTest, TextDrawnTwiceComesOutOnce) {
    // From a copy exactly on top to one half a point to the side, which is about 0.04 em at 12 pt.
    for (double offset : {0.0, 0.2, 0.5}) {
        SCOPED_TRACE(fmt::format("offset {} pt", offset));
        PdfBuilder builder;
        builder.page();
        builder.text(72, 100, "Fälligkeit 12.03.2026");
        builder.text(72 + offset, 100, "Fälligkeit 12.03.2026");
        builder.text(72, 700, "Thank you for your business");
        EXPECT_THAT(texts_of(builder), ElementsAre("Fälligkeit", "12.03.2026", "Thank", "you",
                                                   "for", "your", "business"));
    }
    // Doubled letter by letter, as some tools make bold: still one word.
    PdfBuilder bold;
    bold.page();
    double x = 72;
    // Each letter's advance in Helvetica, in thousandths of the size.
    const std::vector<std::pair<char, double>> letters = {
        {'T', 611}, {'o', 556}, {'t', 278}, {'a', 556}, {'l', 222}};
    // The copies alternate, T T o o t t and so on, so each one arrives in the middle of the word.
    // Above, the second copy followed as a complete text of its own.
    for (auto [letter, advance] : letters) {
        bold.text(x, 100, std::string(1, letter));
        bold.text(x + 0.3, 100, std::string(1, letter));
        // Moves on by the letter's real advance, so that without the copies the letters would sit
        // as in ordinary type: the T takes 611 * 12 / 1000 = 7.332 pt, and the o starts at 79.332.
        x += advance * 12 / 1000;
    }
    bold.text(72, 700, "Thank you for your business");
    std::vector<std::string> words = texts_of(bold);
    // front() on an empty vector is undefined, so the test has to stop first.
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "Total");
}

TEST_F(PdfWordsTest, DifferentWordsDrawnAtOnePlaceBothStay) {
    PdfBuilder builder;
    builder.page();
    builder.text(72, 100, "Alpha");
    builder.text(72, 100, "Omega");
    builder.text(72, 700, "Thank you for your business");
    std::vector<std::string> words = texts_of(builder);
    // Looks for whole words and leaves their order open. Letters sorted by position alone would
    // mix the two into one unreadable run.
    EXPECT_NE(std::find(words.begin(), words.end(), "Alpha"), words.end());
    EXPECT_NE(std::find(words.begin(), words.end(), "Omega"), words.end());
}

TEST_F(PdfWordsTest, OnlyWhatLiesOnThePageIsRead) {
    const std::string body = "Invoice 1001 for services rendered in March";
    PdfBuilder below;
    below.page(595.28, 841.89);
    below.text(72, 100, body);
    // At 12 pt its box starts at 850.4, past the page's height of 841.89, so nothing of it can be
    // seen.
    below.text(72, 860, "Page 1/1");  // under the bottom edge
    EXPECT_THAT(texts_of(below),
                ElementsAre("Invoice", "1001", "for", "services", "rendered", "in", "March"));

    // Letters running past the right edge: each is judged by its middle.
    PdfBuilder past;
    past.page(595.28, 841.89);
    past.text(72, 100, body);
    past.text(560, 200, "ABCDEFGH", TextStyle{12, "Courier"});  // 7.2 pt a letter
    std::vector<std::string> words = texts_of(past);
    ASSERT_FALSE(words.empty());
    // E runs from 588.8 to 596.0 and so crosses the edge at 595.28, but its middle at 592.4 is
    // still on the page and it stays.
    EXPECT_EQ(words.back(), "ABCDE");  // F's middle is at 599.6

    // Inside the media box but outside a smaller crop box.
    PdfBuilder cropped;
    cropped.page(595.28, 841.89);
    // The crop counts up from the bottom while text is placed from the top. The line at 100 lies
    // 741.89 up and stays, the one at 700 lies 141.89 up and is cut off.
    cropped.crop(0, 300, 595.28, 841.89);  // PDF units: the bottom 300 pt are cut off
    cropped.text(72, 100, body);
    cropped.text(72, 700, "Sort code 20-00-00 Account 12345678");
    ParsedPage page = page_of(cropped);
    // The page's height is that of the crop box, 841.89 - 300, and not of the media box.
    EXPECT_NEAR(page.height, 541.89, 0.01);
    std::vector<std::string> texts;
    for (const Word& word : page.words)
        texts.push_back(word.text);
    EXPECT_THAT(texts,
                ElementsAre("Invoice", "1001", "for", "services", "rendered", "in", "March"));
    // The text is checked besides the words, as the bank details must not come through by either
    // way.
    EXPECT_EQ(page.text.find("12345678"), std::string::npos);
}

TEST_F(PdfWordsTest, APageWhoseTextIsAllOffThePageHasNoText) {
    PdfBuilder builder;
    builder.page(595.28, 841.89);
    builder.text(72, 900, "Sort code 20-00-00 Account number 12345678 Acme Ltd");
    // Past the right edge instead of the bottom: x 700 on a page 595.28 wide.
    builder.text(700, 100, "Pay to IBAN GB29NWBK60161331926819 quickly");
    ParsedPage page = page_of(builder);
    EXPECT_TRUE(page.words.empty());
    // The picture of the page is empty too, so the result is "blank" and not "unread", which would
    // ask for OCR.
    EXPECT_EQ(page.method, "blank");
    // Text outside the page is not reported as covered either: nothing lies over it.
    EXPECT_TRUE(page.covered.empty());
}

TEST_F(PdfWordsTest, BankDetailsDrawnWithoutSpacesReadRight) {
    PdfBuilder builder;
    builder.page();
    builder.text(72, 100, "Invoice 1001 from Acme Supplies Ltd");
    builder.text(72, 400, "Please pay by bank transfer.");
    builder.text(72, 420, "Sort code:");
    // A move of about 1.1 pt between the groups and no space character. The digits are 9 pt and
    // the label 12 pt, but they share a baseline and must land on one line of page.text.
    builder.pieces(160, 420, {"20", "00", "00"}, 0.12, TextStyle{9});
    builder.text(72, 440, "Account number:");
    builder.pieces(160, 440, {"1234", "5678"}, 0.12, TextStyle{9});
    // A second set, placed below the page where nobody sees it.
    builder.text(72, 900, "Sort code: 40-11-62 Account number: 87654321");
    ParsedPage page = page_of(builder);
    // Each finder reads its own labelled line, as the checks do.
    auto line_after = [&](std::string_view label) {
        // Takes the first place the label occurs and returns the rest of that line, or an empty
        // string when the label is missing.
        std::size_t at = page.text.find(label);
        if (at == std::string::npos)
            return std::string();
        std::size_t end = page.text.find('\n', at);
        // On the last line there is no line break; npos is then passed on as the length, which
        // makes substr run to the end of the text.
        return page.text.substr(at + label.size(),
                                end == std::string::npos ? end : end - at - label.size());
    };
    // The groups come out with single spaces, as three words. The finder below must join them
    // again to "200000", which works only if the gaps were read as word gaps and no digit was
    // lost.
    EXPECT_EQ(core::text::trim(line_after("Sort code:")), "20 00 00") << page.text;
    EXPECT_EQ(core::bank_text::find_sort_code(line_after("Sort code:")), "200000");
    EXPECT_EQ(core::bank_text::find_account_number(line_after("Account number:")), "12345678");
    // The second set has the same labels, so if it got into the text the checks could find two
    // different accounts on one page.
    EXPECT_EQ(page.text.find("40-11-62"), std::string::npos);
    EXPECT_EQ(page.text.find("87654321"), std::string::npos);
}

TEST_F(PdfWordsTest, ABoxOverBlanksAloneCoversNothing) {
    PdfBuilder builder;
    builder.page();
    builder.text(72, 100, "Payment details for invoice 1001");
    builder.text(72, 130, "Sort code: 12-34-56");
    builder.text(72, 160, "Account number:");
    // Non-breaking spaces where the number would be, and a box over them.
    builder.text(200, 160, "\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0\u00a0");
    // Drawn last and therefore on top. There are characters under it, but none that would leave a
    // mark, so nothing is being hidden.
    builder.box(196, 147, 256, 165, BoxStyle{});
    EXPECT_TRUE(page_of(builder).covered.empty());

    // The same box over the number itself still counts.
    PdfBuilder covered;
    covered.page();
    covered.text(72, 100, "Payment details for invoice 1001");
    covered.text(72, 130, "Sort code: 12-34-56");
    covered.text(72, 160, "Account number:");
    covered.text(200, 160, "12345678");
    // At 12 pt the number spans about 200 to 253 across and 150.4 to 162.4 down, wholly inside the
    // box, so this differs from the page above just in what lies beneath.
    covered.box(196, 147, 256, 165, BoxStyle{});
    EXPECT_EQ(page_of(covered).covered.size(), 1u);
}

TEST_F(PdfWordsTest, TextOffThePageIsNeitherCoveredNorHidden) {
    PdfBuilder builder;
    builder.page(595.28, 841.89);
    builder.text(72, 100, "Payment details for invoice 1001");
    builder.text(72, 130, "Sort code: 12-34-56 Account number: 12345678");
    // Invisible bank-detail text and a box over text, both under the page.
    TextStyle invisible;
    // Mode 3 in PDF neither fills nor strokes the letters, so the text is in the file but draws
    // nothing.
    invisible.render_mode = 3;
    builder.text(72, 870, "Sort code: 99-88-77", invisible);
    builder.text(72, 900, "Account number: 11112222");
    // Covers the account number fully, from 890.4 to 902.4 at 12 pt, but below the page's edge at
    // 841.89.
    builder.box(60, 885, 300, 905, BoxStyle{});
    // Bank details are in plain sight on the page, so a report here could come only from the text
    // underneath it.
    EXPECT_TRUE(page_of(builder).covered.empty());
}

}  // namespace
}  // namespace corvane::parser
