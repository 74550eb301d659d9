// The template commands and inspect, through the built program.
#include "cli/templates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class TemplatesTest : public ::testing::Test {
protected:
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
};

TEST_F(TemplatesTest, NewTwiceListAndCheck) {
    ConsoleResult made = corvane.run({"templates", "new", "Acme"});
    EXPECT_EQ(made.code, 0) << made.err;
    fs::path file = corvane.home() / "templates" / "acme.toml";
    EXPECT_EQ(made.out.substr(0, made.out.find('\n')), "Made " + file.string());
    EXPECT_NE(made.out.find("It fits the same documents as the template it was copied from."),
              std::string::npos);
    EXPECT_NE(made.out.find("Try it on a PDF with: corvane inspect FILE --template \"Acme\"\n"),
              std::string::npos);
    ConsoleResult again = corvane.run({"templates", "new", "Acme"});
    EXPECT_EQ(again.code, 2);
    EXPECT_EQ(again.err.rfind("Error: ", 0), 0u);

    ConsoleResult sender = corvane.run({"templates", "new", "Bolt", "--sender", "bolt.co.uk"});
    EXPECT_EQ(sender.code, 0) << sender.err;
    EXPECT_EQ(sender.out.find("It fits the same documents"), std::string::npos);
    EXPECT_EQ(corvane.run({"templates", "new", "Nope", "--from", "No such"}).code, 2);

    ConsoleResult list = corvane.run({"templates", "list"});
    EXPECT_NE(list.out.find("Acme (yours, " + file.string() + ")\n"), std::string::npos);
    EXPECT_NE(list.out.find("  used for: mail from bolt.co.uk\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("Invoice (sample) (comes with the tool)\n"), std::string::npos);

    ConsoleResult good = corvane.run({"templates", "check"});
    EXPECT_EQ(good.code, 0);
    EXPECT_EQ(good.out, "All 5 template(s) can be used.\n");

    std::ofstream(corvane.home() / "templates" / "broken.toml") << "name = \n";
    ConsoleResult bad = corvane.run({"templates", "check"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out.rfind("Could not use broken.toml", 0), 0u) << bad.out;
    ConsoleResult listed = corvane.run({"templates", "list"});
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(listed.err.rfind("Could not use broken.toml", 0), 0u) << listed.err;
}

TEST_F(TemplatesTest, InspectShowsPagesWordsAndWhatATemplateReads) {
    fs::path pdf = dir.path() / "invoice.pdf";
    PdfBuilder()
        .page()
        .text(72, 100, "Invoice number: INV-7731")
        .text(72, 130, "Total due 120.50")
        .page()
        .save(pdf);
    ConsoleResult r =
        corvane.run({"inspect", pdf.string(), "--words", "--template", "Invoice (sample)"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("invoice.pdf: 2 page(s)\n\nPage 1, read from the PDF's text\n" +
                              std::string(40, '-') + "\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("Words, with positions in points from the top left (x0, x1, top, "
                         "bottom):\n     72.0"),
              std::string::npos)
        << r.out;
    // The empty page has no words, so no words heading.
    std::string second = r.out.substr(r.out.find("Page 2, "));
    EXPECT_EQ(second.rfind("Page 2, blank\n", 0), 0u) << second;
    EXPECT_EQ(second.find("Words, with"), std::string::npos);
    EXPECT_NE(r.out.find("What 'Invoice (sample)' reads from it:\n  invoice_number: INV-7731  "
                         "confidence "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  total: 120.50  confidence "), std::string::npos);
    EXPECT_NE(r.out.find("  iban: (not found)  confidence 0.00"), std::string::npos);
}

TEST_F(TemplatesTest, InspectRefusesWhatIsNoPdfFileBeforeReadingIt) {
    fs::path empty = dir.path() / "empty.pdf";
    std::ofstream(empty).flush();
    fs::path fifo = dir.path() / "pipe.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path big = dir.path() / "big.pdf";
    {
        std::ofstream file(big, std::ios::binary);
        file << "%PDF-1.4\n" << std::string(2 * 1024 * 1024, ' ');
    }
    fs::create_directories(corvane.home());
    std::ofstream(corvane.home() / "config.toml") << "[limits]\nmax_attachment_mb = 1.5\n";
    fs::path damaged = dir.path() / "damaged.pdf";
    std::ofstream(damaged) << "%PDF-1.4\nnothing else";

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{"inspect", empty.string()}, 2, "Error: empty.pdf is not a PDF.\n"},
        // A FIFO passes "the file exists" but is never waited on.
        {{"inspect", fifo.string()}, 2, "Error: pipe.pdf is not a PDF.\n"},
        {{"inspect", big.string()}, 2, "Error: big.pdf is larger than the 1.5 MB limit.\n"},
        {{"inspect", empty.string(), "--template", "Nobody's"},
         2,
         "Error: There is no template called 'Nobody's'. 'corvane templates list' shows them.\n"},
    };
    for (const Case& c : cases) {
        ConsoleResult r = corvane.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(corvane.run({"inspect", dir.path().string()}).code, 2) << "a folder";
    ConsoleResult unreadable = corvane.run({"inspect", damaged.string()});
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_EQ(unreadable.err.rfind("damaged.pdf: ", 0), 0u) << unreadable.err;
}

TEST(DescribePage, HowEachPageWasRead) {
    struct Case {
        std::string method;
        std::optional<double> confidence;
        std::optional<std::string> error;
        std::string shown;
    };
    const Case cases[] = {
        {"ocr", 92.5, {}, "read by OCR, average confidence 92%"},
        {"ocr", 93.5, {}, "read by OCR, average confidence 94%"},
        {"ocr", {}, {}, "read by OCR"},
        {"unread", {}, {}, "a picture of text that needs OCR"},
        {"blank", {}, {}, "blank"},
        {"error", {}, "It broke.", "could not be read: It broke."},
        {"text", {}, {}, "read from the PDF's text"},
    };
    for (const Case& c : cases) {
        parser::ParsedPage page(1, 595, 842, c.method);
        page.ocr_confidence = c.confidence;
        page.error = c.error;
        EXPECT_EQ(cli::describe_page(page), c.shown);
    }
    extractor::MatchRules match;
    EXPECT_EQ(cli::describe_match(match), "any document");
    match.senders = {"a.co.uk", "b@c.com"};
    match.text_contains = {"statement"};
    EXPECT_EQ(cli::describe_match(match),
              "mail from a.co.uk, b@c.com; documents mentioning statement");
}

}  // namespace
}  // namespace corvane::test
