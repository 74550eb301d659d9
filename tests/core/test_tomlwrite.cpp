#include "core/tomlwrite.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "support/sentences.hpp"

namespace corvane::core::tomlwrite {
namespace {

using namespace std::chrono;

TEST(TomlWrite, EmptyTableIsOneLineEnd) {
    EXPECT_EQ(dumps(Table{}), "\n");
}

TEST(TomlWrite, HeaderLinesBecomeComments) {
    EXPECT_EQ(dumps(Table{}, "first\n\nsecond"), "# first\n#\n# second\n");
    // A closing line break does not add an empty comment.
    EXPECT_EQ(dumps(Table{{"a", 1}}, "only\n"), "# only\na = 1\n");
}

TEST(TomlWrite, PlainValuesComeBeforeTablesAndArraysOfTables) {
    Table data;
    data.set("sub", Table{{"x", 1}});
    data.set("name", "text");
    data.set("items", List{Table{{"n", 1}}, Table{{"n", 2}, {"inner", Table{{"deep", true}}}}});
    data.set("empty", Table{});
    data.set("none", List{});
    data.set("gone", Absent{});
    EXPECT_EQ(dumps(data, "Head"),
              "# Head\n"
              "name = \"text\"\n"
              "none = []\n"
              "\n[sub]\nx = 1\n"
              "\n[[items]]\nn = 1\n"
              "\n[[items]]\nn = 2\n"
              "\n[items.inner]\ndeep = true\n"
              "\n[empty]\n");
}

TEST(TomlWrite, NoEmptyLineAtTheStartWhenATableComesFirst) {
    EXPECT_EQ(dumps(Table{{"t", Table{{"a", 1}}}}), "[t]\na = 1\n");
}

TEST(TomlWrite, SettingAKeyAgainKeepsItsPlace) {
    Table t{{"a", 1}, {"b", 2}};
    t.set("a", 3);
    EXPECT_EQ(dumps(t), "a = 3\nb = 2\n");
}

TEST(TomlWrite, Keys) {
    struct Case {
        const char* key;
        const char* written;
    } cases[] = {
        {"max_pages", "max_pages"},
        {"max pages", "\"max pages\""},
        {"", "\"\""},
        {"A-z_09", "A-z_09"},
        {"a.b", "\"a.b\""},
        {"é", "\"é\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(key(c.key), c.written) << c.key;
    EXPECT_EQ(dumps(Table{{"t", Table{{"in side", Table{}}}}}), "[t]\n\n[t.\"in side\"]\n");
}

TEST(TomlWrite, Values) {
    struct Case {
        Value v;
        const char* written;
    } cases[] = {
        {true, "true"},
        {false, "false"},
        {0, "0"},
        {-42, "-42"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.7, "0.7"},
        {12.5, "12.5"},
        {-3.25, "-3.25"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.2345e300, "1.2345e+300"},
        {0.1 + 0.2, "0.30000000000000004"},
        {year{2026} / 1 / 5, "2026-01-05"},
        {year{1} / 12 / 31, "0001-12-31"},
        {"plain", "\"plain\""},
        {"quote \" back \\ slash", "\"quote \\\" back \\\\ slash\""},
        {"tab\there\x1f", "\"tab\\there\\u001f\""},
        {"\b\f\n\r\x1b\x7f", "\"\\b\\f\\n\\r\\u001b\\u007f\""},
        {"é and ✓", "\"é and ✓\""},
        {std::string("nul\0", 4), "\"nul\\u0000\""},
        {List{}, "[]"},
        {List{1, "a"}, "[1, \"a\"]"},
        {List{List{1, 2}, List{}}, "[[1, 2], []]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(value(c.v), c.written) << c.written;
}

TEST(TomlWrite, FractionsReadBackExactly) {
    const double samples[] = {0.7,
                              1.0 / 3,
                              2.0 / 3 * 1e-5,
                              123456789.123,
                              9.999999999999999e15,
                              1e16,
                              5e-324,
                              std::numeric_limits<double>::max(),
                              -0.5};
    for (double d : samples) {
        std::string text = "x = " + value(d);
        toml::table t = toml::parse(text);
        ASSERT_TRUE(t["x"].is_floating_point()) << text;
        EXPECT_EQ(t["x"].value<double>(), d) << text;
    }
}

TEST(TomlWrite, WrittenFilesReadBack) {
    Table data{{"s", "a\"b\\c\x01\x7f\té\n"},
               {"d", year{2026} / 2 / 28},
               {"l", List{"x", 1, 2.5, false}},
               {"weird key", 1},
               {"", 2}};
    data.set("t", Table{{"arr", List{Table{{"k", 1}}, Table{{"k", 2}}}}});
    toml::table t = toml::parse(dumps(data, "comment"));
    EXPECT_EQ(t["s"].value<std::string>(), "a\"b\\c\x01\x7f\té\n");
    EXPECT_EQ(t["d"].value<toml::date>(), (toml::date{2026, 2, 28}));
    EXPECT_EQ(t["l"].as_array()->size(), 4u);
    EXPECT_EQ(t["weird key"].value<int64_t>(), 1);
    EXPECT_EQ(t[""].value<int64_t>(), 2);
    EXPECT_EQ(t["t"]["arr"][1]["k"].value<int64_t>(), 2);
}

TEST(TomlWrite, Refusals) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Invalid values.
    EXPECT_SENTENCE(InvalidValue, value(inf), "TOML cannot hold infinite or missing numbers");
    EXPECT_SENTENCE(InvalidValue, value(-inf), "TOML cannot hold infinite or missing numbers");
    EXPECT_SENTENCE(InvalidValue, value(nan), "TOML cannot hold infinite or missing numbers");
    EXPECT_SENTENCE(InvalidValue, value(DateTime{year{2026} / 1 / 1, hours{10}}),
                    "date-times are not written by this tool; use a date");
    EXPECT_SENTENCE(InvalidValue, value(year{2026} / 2 / 30),
                    "TOML dates are written for real days in the years 1 to 9999");
    EXPECT_SENTENCE(InvalidValue, value(year{10000} / 1 / 1),
                    "TOML dates are written for real days in the years 1 to 9999");
    EXPECT_SENTENCE(InvalidValue, value(std::string("bad \xff byte")),
                    "TOML text must be valid UTF-8");
    EXPECT_SENTENCE(InvalidValue, dumps(Table{{"ke\xc3y", 1}}), "TOML text must be valid UTF-8");
    EXPECT_SENTENCE(InvalidValue, dumps(Table{}, "a\rb"),
                    "TOML comments cannot hold control characters");
    EXPECT_SENTENCE(InvalidValue, dumps(Table{}, "\xe2\x82"), "TOML comments must be valid UTF-8");
    // Wrong kinds.
    EXPECT_SENTENCE(WrongType, value(List{1, Table{}}), "cannot write a table as TOML");
    EXPECT_SENTENCE(WrongType, value(List{Absent{}}), "cannot write an absent value as TOML");
    EXPECT_SENTENCE(WrongType, value(Table{}), "cannot write a table as TOML");
    EXPECT_SENTENCE(WrongType, value(Absent{}), "cannot write an absent value as TOML");
    // A list mixing tables and other values is not an array of tables.
    EXPECT_SENTENCE(WrongType, dumps(Table{{"l", List{Table{}, 1}}}),
                    "cannot write a table as TOML");
    // Deep inside a file, a refusal still returns nothing.
    EXPECT_SENTENCE(InvalidValue, dumps(Table{{"t", Table{{"x", List{1.0, nan}}}}}),
                    "TOML cannot hold infinite or missing numbers");
}

}  // namespace
}  // namespace corvane::core::tomlwrite
