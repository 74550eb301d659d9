#include "core/text.hpp"

#include <limits>

#include <gtest/gtest.h>

#include <unicode/uchar.h>

namespace corvane::core::text {
namespace {

TEST(Text, Utf8ValidityAndRepair) {
    struct Case {
        std::string input;
        bool valid;
        std::string repaired;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x92\xB7", true, "caf\xC3\xA9 \xF0\x9F\x92\xB7"},
        // a lone continuation byte and a truncated sequence: one U+FFFD each
        {"a\x80z", false, "a\xEF\xBF\xBDz"},
        {"a\xE2\x82", false, "a\xEF\xBF\xBD"},
        // overlong "/" is two bad bytes
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // an encoded surrogate half (U+D800) is not UTF-8
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // beyond U+10FFFF
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
        EXPECT_EQ(make_valid_utf8(c.input), c.repaired) << c.input;
        EXPECT_TRUE(is_valid_utf8(make_valid_utf8(c.input)));
    }
}

TEST(Text, CodePointsNotBytes) {
    const std::string s = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x92\xB7!";  // "été 💷!"
    EXPECT_EQ(length(s), 6u);
    EXPECT_EQ(cut(s, 2), "\xC3\xA9t");
    EXPECT_EQ(cut(s, 100), s);
    EXPECT_EQ(cut(s, 0), "");
    EXPECT_EQ(substr(s, 4, 1), "\xF0\x9F\x92\xB7");
    EXPECT_EQ(substr(s, 4), "\xF0\x9F\x92\xB7!");
    EXPECT_EQ(substr(s, 9), "");
    EXPECT_EQ(byte_offset(s, 3), 5u);
    EXPECT_EQ(byte_offset(s, 50), s.size());
    EXPECT_EQ(code_point_index(s, 5), 3u);
    EXPECT_EQ(to_u32(s), U"\u00e9t\u00e9 \U0001F4B7!");
    EXPECT_EQ(from_u32(to_u32(s)), s);
    EXPECT_EQ(to_u32("a\xFF"), U"a\uFFFD");
    EXPECT_EQ(from_code_point(0x20AC), "\xE2\x82\xAC");
    EXPECT_EQ(from_code_point(0xD800), "\xEF\xBF\xBD");
    EXPECT_EQ(length("a\xFF\xFE"), 3u);
}

TEST(Text, WhitespaceIsUnicodeWhiteSpace) {
    // no-break space, ideographic space, line separator, tab and CR LF are
    // all white space; a zero-width space (a format character) is not.
    EXPECT_EQ(collapse_whitespace("  a\xC2\xA0\xC2\xA0"
                                  "b\t\r\nc\xE3\x80\x80\xE2\x80\xA8 "),
              "a b c");
    EXPECT_EQ(collapse_whitespace("a\xE2\x80\x8B"
                                  "b"),
              "a\xE2\x80\x8B"
              "b");
    EXPECT_EQ(collapse_whitespace(" \t\n"), "");
    EXPECT_EQ(trim("\xC2\xA0 x  y \n"), "x  y");
    EXPECT_EQ(trim("   "), "");
    EXPECT_TRUE(is_space(0x85));
    EXPECT_FALSE(is_space(0x200B));
}

TEST(Text, FullCaseFoldingAndFold) {
    struct Case {
        const char* input;
        const char* folded;
    };
    const Case cases[] = {
        {"STRASSE", "strasse"},
        {"stra\xC3\x9F"
         "e",
         "strasse"},  // ß folds to ss
        {"\xEF\xAC\x81"
         "le",
         "file"},                                                  // the ﬁ ligature
        {"\xCE\xA3\xCE\xB1\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x83"},  // Σας -> σασ
        {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot
    };
    for (const Case& c : cases)
        EXPECT_EQ(case_fold(c.input), c.folded) << c.input;
    EXPECT_EQ(fold("  Acme\xC2\xA0\xC2\xA0 STRA\xC3\x9F"
                   "E\n Ltd "),
              "acme strasse ltd");
    EXPECT_EQ(fold("STRASSE"), fold("stra\xC3\x9F"
                                    "e"));
}

TEST(Text, CaseMappings) {
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(to_upper("stra\xC3\x9F"
                       "e"),
              "STRASSE");
    // ascii_lower leaves non-ASCII letters alone
    EXPECT_EQ(ascii_lower("Bob@EXAMPLE.\xC3\x89U"), "bob@example.\xC3\x89u");
}

TEST(Text, Normalisation) {
    const std::string decomposed = "e\xCC\x81";  // e + combining acute
    const std::string composed = "\xC3\xA9";
    EXPECT_EQ(nfc(decomposed), composed);
    EXPECT_EQ(nfkd(composed), decomposed);
    EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");           // compatibility ligature
    EXPECT_EQ(nfkd("\xE2\x91\xA0"), "1");            // circled digit one
    EXPECT_EQ(nfkc("\xEF\xBC\xA1"), "A");            // full-width A
    EXPECT_EQ(nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");  // NFC keeps compatibility forms
    EXPECT_EQ(nfc("bad\xFF"), "bad\xEF\xBF\xBD");
}

TEST(Text, GeneralCategories) {
    EXPECT_EQ(general_category(U'A'), U_UPPERCASE_LETTER);
    EXPECT_EQ(general_category(0x200B), U_FORMAT_CHAR);
    struct Case {
        char32_t c;
        bool control, printable, letter, digit;
        int value;
    };
    const Case cases[] = {
        {U'a', false, true, true, false, -1},     {U'7', false, true, false, true, 7},
        {0x0663, false, true, false, true, 3},    // Arabic-Indic three
        {0x00B2, false, true, false, false, -1},  // superscript two is No, not Nd
        {U'\t', true, false, false, false, -1},   {0x7F, true, false, false, false, -1},
        {0x200E, false, false, false, false, -1},  // left-to-right mark (Cf)
        {0xE000, false, false, false, false, -1},  // private use
        {0x0378, false, false, false, false, -1},  // unassigned
        {0x2028, false, false, false, false, -1},  // line separator
        {U' ', false, true, false, false, -1},    {0x00E9, false, true, true, false, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_control(c.c), c.control) << std::hex << static_cast<uint32_t>(c.c);
        EXPECT_EQ(is_printable(c.c), c.printable) << std::hex << static_cast<uint32_t>(c.c);
        EXPECT_EQ(is_letter(c.c), c.letter) << std::hex << static_cast<uint32_t>(c.c);
        EXPECT_EQ(is_decimal_digit(c.c), c.digit) << std::hex << static_cast<uint32_t>(c.c);
        EXPECT_EQ(digit_value(c.c), c.value) << std::hex << static_cast<uint32_t>(c.c);
    }
    EXPECT_TRUE(is_ascii_digit(U'0'));
    EXPECT_FALSE(is_ascii_digit(0x0663));
}

TEST(Text, CleanPersonText) {
    EXPECT_EQ(clean_person_text(" Acme\tLtd\x01\n\x7F"
                                "Co  "),
              "Acme Ltd Co");
    // format characters are not controls: they stay
    EXPECT_EQ(clean_person_text("a\xE2\x80\x8B"
                                "b"),
              "a\xE2\x80\x8B"
              "b");
    EXPECT_EQ(clean_person_text("\x01\x02"), "");
}

TEST(Text, SplitKeepsEmptyFields) {
    EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
    EXPECT_TRUE(starts_with("invoice.pdf", "inv"));
    EXPECT_TRUE(ends_with("invoice.pdf", ".pdf"));
    EXPECT_FALSE(ends_with("pdf", "a.pdf"));
}

TEST(Text, Hex) {
    EXPECT_EQ(to_hex(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
    std::string out = "kept";
    EXPECT_TRUE(from_hex("007F80ff", out));
    EXPECT_EQ(out, std::string("\x00\x7f\x80\xff", 4));
    for (const char* bad : {"abc", "zz", "0x12", " 12"}) {
        out = "kept";
        EXPECT_FALSE(from_hex(bad, out)) << bad;
        EXPECT_EQ(out, "kept");
    }
    EXPECT_TRUE(from_hex("", out));
    EXPECT_EQ(out, "");
}

// What a remote server says, made safe before it is stored, logged or shown.
TEST(Text, RemoteTextIsCleaned) {
    struct Case {
        const char* holds;
        std::string text;
        std::string cleaned;
    };
    const Case cases[] = {
        {"CR, LF and CR-LF", "a\rb\nc\r\nd", "a b c  d"},
        {"escapes and a bell", "\x1b[2J\x1b]0;t\x07x", "[2J ]0;t x"},
        {"NUL", std::string("a\0b", 3), "a b"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a b c"},
        {"invalid UTF-8", "caf\xe9", "caf\uFFFD"},
        {"too long", std::string(10000, 'x'), std::string(REMOTE_TEXT_LIMIT, 'x')},
        {"spaces at the ends", "  ok \n", "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_remote_text(c.text), c.cleaned) << c.holds;
    EXPECT_EQ(clean_remote_text("abcdef", 3), "abc");
}

TEST(Text, WithCommas) {
    EXPECT_EQ(with_commas(0), "0");
    EXPECT_EQ(with_commas(999), "999");
    EXPECT_EQ(with_commas(12345), "12,345");
    EXPECT_EQ(with_commas(1234567), "1,234,567");
    // Negative numbers keep their sign, the most negative one included.
    EXPECT_EQ(with_commas(-1234), "-1,234");
    EXPECT_EQ(with_commas(std::numeric_limits<long long>::min()), "-9,223,372,036,854,775,808");
}

// Every "%XX" is its byte; "+" is a space only in a form's fields; a "%"
// without two hex digits after it fails the strict form and stays in the
// lenient one.
TEST(Text, PercentDecoding) {
    struct Case {
        std::string_view text;
        bool form;
        std::optional<std::string> strict;
        std::string lenient;
    };
    const Case cases[] = {
        {"a%20b%2fc%2F", false, "a b/c/", "a b/c/"},
        {"%e2%82%AC+1", false, "\xe2\x82\xac+1", "\xe2\x82\xac+1"},
        {"%e2%82%AC+1", true, "\xe2\x82\xac 1", "\xe2\x82\xac 1"},
        {"%2B+%25", true, "+ %", "+ %"},
        {"100%", false, std::nullopt, "100%"},
        {"%4", false, std::nullopt, "%4"},
        {"%zz+", true, std::nullopt, "%zz "},
        {"%00", false, std::string(1, '\0'), std::string(1, '\0')},
        {"", true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.form ? " (form)" : ""));
        EXPECT_EQ(percent_decode(c.text, c.form), c.strict);
        EXPECT_EQ(percent_decode_lenient(c.text, c.form), c.lenient);
    }
    // Decoding undoes encoding, whatever the bytes.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(percent_decode(percent_encode(all)), all);
    EXPECT_EQ(percent_decode(percent_encode(all, true), true), all);
}

}  // namespace
}  // namespace corvane::core::text
