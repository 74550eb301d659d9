/*
 * Pins the exact text the JSON writer produces and the input the parser takes or refuses. Writer
 * tests build a value, write it with given options and compare bytes; parser tests look at the
 * optional that parse returns, which is empty for refused input. Round trips join the two, since
 * text written with matching options must come back unchanged.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::core::json {
namespace {

// Keys go in as b, a, é, so insertion order and sorted order differ. The string mixes two-byte and
// four-byte characters, a control character, DEL, a slash and the characters that need a
// backslash.
Json sample() {
    Json j = Json::object();
    j["b"] = Json::array({1, "\xC3\xA9\xF0\x9F\x98\x80\x1b\x7f/\"\\\n"});
    j["a"] = nullptr;
    j["\xC3\xA9"] = true;
    return j;
}

TEST(JsonWrite, SeparatorsEscapesAndKeyOrder) {
    // Expected texts are what Python's json.dumps writes for the same value
    // with the same settings, since stored hashes were made that way.
    struct Case {
        // The flags are, in order, spaces after separators, ASCII-only output and sorted keys.
        WriteOptions options;
        std::string expected;
    };
    const Case cases[] = {
        {{false, false, false},
         "{\"b\":[1,\"\xC3\xA9\xF0\x9F\x98\x80\\u001b\x7f/"
         "\\\"\\\\\\n\"],\"a\":null,\"\xC3\xA9\":true}"},
        {{true, true, true},
         R"({"a": null, "b": [1, "\u00e9\ud83d\ude00\u001b\u007f/\"\\\n"], "\u00e9": true})"},
        {{true, false, false},
         "{\"b\": [1, \"\xC3\xA9\xF0\x9F\x98\x80\\u001b\x7f/\\\"\\\\\\n\"], \"a\": null, "
         "\"\xC3\xA9\": true}"},
        {{false, true, true},
         R"({"a":null,"b":[1,"\u00e9\ud83d\ude00\u001b\u007f/\"\\\n"],"\u00e9":true})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(write(sample(), c.options), c.expected);
}

TEST(JsonWrite, SortsNestedKeysByCodePoint) {
    Json j = Json::parse(R"({"z": {"b": 1, "a": 2}, "\u00e9": 0, "Z": [], "a": {}})");
    WriteOptions sorted;
    sorted.sort_keys = true;
    // Z is U+005A, a is U+0061, z is U+007A and é is U+00E9, so capitals come before small letters
    // and accented ones last. The inner object is sorted too.
    EXPECT_EQ(write(j, sorted), "{\"Z\":[],\"a\":{},\"z\":{\"a\":2,\"b\":1},\"\xC3\xA9\":0}");
    // without sorting, insertion order all the way down
    EXPECT_EQ(write(j), "{\"z\":{\"b\":1,\"a\":2},\"\xC3\xA9\":0,\"Z\":[],\"a\":{}}");
}

TEST(JsonWrite, EveryControlCharacter) {
    std::string all;
    for (char c = 0; c < 0x20; ++c)
        all.push_back(c);
    // Five of the 32 have short forms (\b, \t, \n, \f, \r); the others take four lowercase hex
    // digits. The leading NUL must not end the text.
    EXPECT_EQ(write(Json(all)),
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
              "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
              "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
}

// Fixed notation serves decimal exponents from -4 to 15, so 1e15 is written out and 1e16 is not;
// 0.0001 stays fixed and 0.00001 becomes 1e-05. Exponents have a sign and at least two digits, and
// whole numbers keep ".0" so that they read back as doubles.
TEST(JsonWrite, NumbersLikePythonRepr) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {3.14159, "3.14159"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write(Json(c.value)), c.text);
        // Compares values, and -0.0 equals 0.0 there, so the sign of zero is held by the text
        // check above.
        EXPECT_EQ(parse(c.text)->get<double>(), c.value) << c.text;
    }
    // Integers are written without a point across the full signed and unsigned 64-bit ranges, with
    // no detour through a double.
    EXPECT_EQ(write(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(write(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(write(Json::array({true, false, nullptr, Json::array(), Json::object()}), {true}),
              "[true, false, null, [], {}]");
}

TEST(JsonWrite, RefusesWhatCannotBeWrittenFaithfully) {
    EXPECT_THROW(write(Json(std::numeric_limits<double>::quiet_NaN())), std::invalid_argument);
    EXPECT_THROW(write(Json(std::numeric_limits<double>::infinity())), std::invalid_argument);
    EXPECT_THROW(write(Json("bad \xFF")), std::invalid_argument);
    // Keys are checked like values: C3 opens a two-byte sequence that has no second byte.
    Json bad_key = Json::object();
    bad_key["\xC3"] = 1;
    EXPECT_THROW(write(bad_key), std::invalid_argument);
    EXPECT_THROW(write(Json::binary({1, 2})), std::invalid_argument);
}

TEST(JsonParse, RoundTripsThroughTheWriter) {
    const std::string text =
        R"({"name": "Caf\u00e9 \ud83d\udcb7", "n": [1, -2, 3.5, 1e-05], "ok": true, "none": null})";
    auto j = parse(text);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["name"], "Caf\xC3\xA9 \xF0\x9F\x92\xB7");
    // Matches byte for byte because the input already uses spaces, lowercase escapes and 1e-05,
    // and sorting is off, so the keys stay in their given order.
    EXPECT_EQ(write(*j, {true, true, false}), text);
}

TEST(JsonParse, RefusesBadInput) {
    // The entries with a NUL give their length explicitly; without it the string would stop at the
    // NUL and "[1]" would be valid input.
    const std::string bad[] = {
        "",
        "{",
        "{\"a\": 1,}",
        "[1] [2]",
        "{'a': 1}",
        "\"\xFF\"",      // not UTF-8
        "\"\\ud800\"",   // lone high surrogate
        "\"\\udc00\"",   // lone low surrogate
        "[1e400]",       // beyond a double
        "/* note */ 1",  // no comments
        "NaN",
        std::string("[1]\0", 4),
        std::string("[1]\0garbage", 11),
        std::string("\"a\0b\"", 5),
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(parse(text)) << text;
}

TEST(JsonParse, DepthLimit) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The default limit is 64 levels, itself still allowed.
    EXPECT_TRUE(parse(nested(64)));
    EXPECT_FALSE(parse(nested(65)));
    EXPECT_TRUE(parse(nested(3), 3));
    // Objects and arrays both count: object, array, object is three levels. A bare number has
    // none, so it passes a limit of 0.
    EXPECT_FALSE(parse(R"({"a": [{"b": 1}]})", 2));
    EXPECT_TRUE(parse(R"({"a": [{"b": 1}]})", 3));
    EXPECT_TRUE(parse("1", 0));
    // brackets inside strings, escaped quotes included, are not nesting
    EXPECT_TRUE(parse(R"(["[[[[\"[[[[", "{{{{"])", 1));
    // a hostile depth is refused quickly, not parsed
    EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

TEST(JsonParse, DuplicateKeysAndByteOrderMark) {
    auto j = parse(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(j);
    // The last value wins but the key keeps its first place, so a stays ahead of b.
    EXPECT_EQ(write(*j), R"({"a":3,"b":2})");
    // The three bytes of a UTF-8 byte order mark are skipped at the start.
    auto with_bom = parse("\xEF\xBB\xBF{\"a\": 1}");
    ASSERT_TRUE(with_bom);
    EXPECT_EQ((*with_bom)["a"], 1);
}

}  // namespace
}  // namespace corvane::core::json
