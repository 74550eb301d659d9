#pragma once
// A throwaway folder per test, removed afterwards, and reading a file the
// test made or expects back whole.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/home.hpp"

namespace corvane::test {

// The bytes of the file at `path`; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Gives each test its own data folder root (not yet created inside: the
// fixture makes only the temporary parent). CORVANE_HOME is pointed at it
// for the test's duration and restored afterwards.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::filesystem::path& root() const { return m_root; }
    // The test's data folder as a Home (root() above; not created).
    core::Home home() const { return core::Home(m_root); }
    const std::filesystem::path& temp() const { return m_dir->path(); }

private:
    std::unique_ptr<TempDir> m_dir;
    std::filesystem::path m_root;
    std::optional<std::string> m_saved_env;
    std::optional<std::string> m_saved_cache;
};

}  // namespace corvane::test
