#include "core/tomlread.hpp"

#include <gtest/gtest.h>

namespace corvane::core::tomlread {
namespace {

// A list of text is read in the order written; any other value, or a list
// holding anything but text, is none.
TEST(TomlRead, TextList) {
    struct Case {
        const char* toml;
        std::optional<std::vector<std::string>> texts;
    };
    const Case cases[] = {
        {R"(v = ["b", "a", "b"])", std::vector<std::string>{"b", "a", "b"}},
        {R"(v = [])", std::vector<std::string>{}},
        {R"(v = [" ", ""])", std::vector<std::string>{" ", ""}},
        {R"(v = "a")", std::nullopt},
        {R"(v = ["a", 1])", std::nullopt},
        {R"(v = [["a"]])", std::nullopt},
        {R"(v = [{ x = "a" }])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        const toml::table table = toml::parse(c.toml);
        EXPECT_EQ(text_list(*table.get("v")), c.texts);
    }
}

}  // namespace
}  // namespace corvane::core::tomlread
