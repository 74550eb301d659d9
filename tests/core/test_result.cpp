#include "core/result.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// Only the kinds of refusal can be thrown: a bare UserError says nothing of
// what the person must do, and front ends would not know it.
static_assert(!std::is_constructible_v<UserError, std::string>);
static_assert(!std::is_constructible_v<UserError, const char*>);
static_assert(std::is_constructible_v<ConfigError, std::string>);

class Results : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(Results, TheSentenceIsThePrefixAndTheReason) {
    const fs::path small = dir.path() / "small.txt";
    std::ofstream(small) << "twelve bytes";
    struct Case {
        fs::path path;
        uint64_t limit;
        const char* reason;
    } cases[] = {
        {dir.path() / "missing.csv", 100, "No such file or directory"},
        {dir.path(), 100, "it is not a regular file"},
        {small, 5, "it is too large"},
    };
    for (const Case& c : cases) {
        const std::string prefix = c.path.filename().string() + " could not be read: ";
        EXPECT_SENTENCE(
            ConfigError,
            (void)value_or_throw<ConfigError>(read_file_limited(c.path, c.limit), prefix),
            prefix + c.reason);
    }
    EXPECT_EQ(value_or_throw<ConfigError>(read_file_limited(small, 100), "unused"), "twelve bytes");
}

TEST_F(Results, TheValueOfAFailureIsTheSystemErrorTheCallWouldHaveThrown) {
    const fs::path missing = dir.path() / "missing.pdf";
    std::string thrown;
    try {
        (void)read_file(missing);
    } catch (const std::system_error& e) {
        thrown = e.what();
    }
    EXPECT_EQ(thrown, "open " + missing.string() + ": No such file or directory");

    Result<std::string> failed = read_file_limited(missing, 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().context, "open " + missing.string());
    EXPECT_SENTENCE(std::system_error, (void)failed.value(), thrown);
    EXPECT_THROW((void)Result<int>(7).error(), std::logic_error);
}

}  // namespace
}  // namespace corvane::core
