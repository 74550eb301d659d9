/*
 * Checks the steps from a file's bytes to numbered records: decoding to UTF-8, guessing the
 * delimiter, and splitting into cells. The tables pair a rule in words with an input and the
 * expected result, and the rule is printed when a case fails. Splitting is tested with a delimiter
 * given and with none, where it has to be found from the text. Refusals arrive as ReadError and
 * are compared by their message.
 */
#include "core/csv.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core::csv {
namespace {

using Cells = std::vector<std::string>;

// Reduces records to their cells for comparison and checks on the way that numbers run 1, 2, 3
// without a gap. That only holds if a blank line yields a record of its own, with no cells.
std::vector<Cells> cells_of(const std::vector<Record>& records) {
    std::vector<Cells> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].number, i + 1);
        out.push_back(records[i].cells);
    }
    return out;
}

// Bytes that are valid UTF-8 stay as they are; others are taken as Windows-1252, where five byte
// values have no character. One of those refuses the whole text: in "\xA3\x81" the pound sign
// alone would have decoded.
TEST(Csv, Decode) {
    struct Case {
        const char* rule;
        // A literal is split where a digit follows a hex escape, because "\xA3" and "12" written
        // as one would be read as a single longer escape.
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {"UTF-8 as it is",
         "Caf\xC3\xA9;\xC2\xA3"
         "5",
         "Caf\xC3\xA9;\xC2\xA3"
         "5"},
        {"a leading byte-order mark removed", "\xEF\xBB\xBFName", "Name"},
        {"only a leading one", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
        {"Windows-1252 pound sign",
         "\xA3"
         "12",
         "\xC2\xA3"
         "12"},
        {"Windows-1252 euro and quotes", "\x80\x93\x94", "\xE2\x82\xAC\xE2\x80\x9C\xE2\x80\x9D"},
        {"0x81 is no character", "\xA3\x81", std::nullopt},
        {"0x8D", "\x8D", std::nullopt},
        {"0x8F", "\x8F", std::nullopt},
        {"0x90", "\x90", std::nullopt},
        {"0x9D", "\x9D", std::nullopt},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.bytes), c.text) << c.rule;
}

// In the case with commas inside amounts both characters occur four times, so a plain total cannot
// decide. The semicolon comes once in every line, the commas 0, 1, 1 and 2 times.
TEST(Csv, GuessDelimiter) {
    struct Case {
        const char* rule;
        std::string text;
        char delimiter;
    } cases[] = {
        {"commas", "a,b,c\n1,2,3\n", ','},
        {"semicolons below title lines", "Payments\nMarch 2026\nName;Sort code;Amount\nA;1;2\n",
         ';'},
        {"semicolons beat commas inside amounts", "Name;Amount\nA;1,234.00\nB;12,00\nC;1,000,000\n",
         ';'},
        {"tabs", "Name\tAmount\nA\t1\n", '\t'},
        {"bars", "Name|Amount\nA|1\n", '|'},
        {"delimiters inside quotes do not count", "\"a;b;c\",d\n\"e;f;g\",h\n", ','},
        {"none found: comma", "Supplier\nAcme\n", ','},
        {"empty: comma", "", ','},
        {"CRLF lines", "a;b\r\nc;d\r\n", ';'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guess_delimiter(c.text), c.delimiter) << c.rule;

    // Only the first GUESS_LIMIT characters are looked at, and the line cut
    // there is left out (it would hold fewer bars than the others).
    std::string many = "a;b\n";
    // The loop ends at or past the limit, so none of the 10000 bars added below lies within the
    // part that is looked at.
    while (many.size() < GUESS_LIMIT)
        many += "c;d\n";
    EXPECT_EQ(guess_delimiter(many + std::string(10000, '|')), ';');
    std::string cut = "x|y|z\n";
    while (cut.size() < GUESS_LIMIT - 3)
        cut += "1|2|3\n";
    // The loop stops no more than 3 characters short of the limit, and the first semicolon is the
    // fourth character of this row, so the semicolons all fall outside. What may remain inside is
    // a piece such as "4|5".
    cut += "4|5;6;7;8;9\n";
    EXPECT_EQ(guess_delimiter(cut), '|');
}

TEST(Csv, RecordsAndTheirNumbers) {
    struct Case {
        const char* rule;
        std::string text;
        // {} is a blank line, a record without cells, whereas a line of spaces has one cell and
        // ",," has three empty ones. A line end at the very end of the text does not begin another
        // record.
        std::vector<Cells> records;
    } cases[] = {
        {"LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"no line end at the end", "a,b\nc", {{"a", "b"}, {"c"}}},
        {"blank records keep their numbers, LF",
         "a\n\nb\n\n\nc\n",
         {{"a"}, {}, {"b"}, {}, {}, {"c"}}},
        {"CRLF counts once", "a\r\n\r\nb\r\n", {{"a"}, {}, {"b"}}},
        {"CR alone ends a record", "a\rb\r\rc", {{"a"}, {"b"}, {}, {"c"}}},
        {"CR then CRLF", "a\r\r\nb", {{"a"}, {}, {"b"}}},
        {"LF then CR are two ends", "a\n\rb", {{"a"}, {}, {"b"}}},
        {"a quoted line break stays in its cell", "\"x\ny\",z\nw\n", {{"x\ny", "z"}, {"w"}}},
        {"quoted CRLF", "\"x\r\ny\"\r\nw", {{"x\r\ny"}, {"w"}}},
        {"doubled quotes", "\"a \"\"b\"\"\",c\n", {{"a \"b\"", "c"}}},
        {"spaces are kept", " a , b \n", {{" a ", " b "}}},
        {"empty cells", ",,\n", {{"", "", ""}}},
        {"a record of spaces is not blank", "   \n", {{"   "}}},
        {"nothing", "", {}},
        {"a quote inside an unquoted cell is a character", "5\" pipe,b\n", {{"5\" pipe", "b"}}},
        {"NUL and escape are kept for the caller",
         std::string("a\0b,\x1b", 5),
         {{std::string("a\0b", 3), "\x1b"}}},
    };
    for (const auto& c : cases) {
        // The trace also covers the number checks inside cells_of, which could not name the case
        // on their own.
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(cells_of(read(c.text, ',')), c.records);
    }
    // No delimiter is passed here. The text must split on its semicolons, which leaves the comma
    // of 1,50 and the quoted semicolon within their cells.
    EXPECT_EQ(cells_of(read("Name;Amount\r\n\"A; B\";1,50\r\n")),
              (std::vector<Cells>{{"Name", "Amount"}, {"A; B", "1,50"}}));
    EXPECT_EQ(cells_of(read("a\tb c\n", '\t')), (std::vector<Cells>{{"a", "b c"}}));
}

// An open quote takes in line ends and delimiters, so it is noticed only at the end of the text.
// The last text below has an open quote too, but its length is reported, which shows that the
// limit is applied before the end is reached.
TEST(Csv, ReaderFailures) {
    // Turns the outcome into a string: the message of a ReadError, or "read" on success. Any other
    // exception passes through and fails the test.
    auto reason = [](const std::string& text) -> std::string {
        try {
            read(text, ',');
        } catch (const ReadError& e) {
            return e.what();
        }
        return "read";
    };
    EXPECT_EQ(reason("a,\"b\nc,d\n"), UNCLOSED_QUOTE);
    EXPECT_EQ(reason("\""), UNCLOSED_QUOTE);
    // A quote that does not end its cell is part of it, so the cell goes on.
    EXPECT_EQ(reason("\"ab\"c,d\n"), UNCLOSED_QUOTE);

    // The limit counts characters, not bytes.
    EXPECT_EQ(reason(std::string(FIELD_LIMIT, 'x') + ",y\n"), "read");
    EXPECT_EQ(reason("a," + std::string(FIELD_LIMIT + 1, 'x') + "\n"), FIELD_TOO_LONG);
    // Each pound sign is two bytes, so this cell has FIELD_LIMIT characters in twice as many
    // bytes; a limit on bytes would refuse it.
    std::string pounds;
    for (std::size_t i = 0; i < FIELD_LIMIT; ++i)
        pounds += "\xC2\xA3";
    EXPECT_EQ(reason(pounds), "read");
    EXPECT_EQ(reason(pounds + "x"), FIELD_TOO_LONG);
    // A quoted cell that never ends is refused while it grows.
    EXPECT_EQ(reason("\"" + std::string(3 * 1024 * 1024, 'x')), FIELD_TOO_LONG);
}

}  // namespace
}  // namespace corvane::core::csv
