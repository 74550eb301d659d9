#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace corvane::test {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_path = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

void TempHome::SetUp() {
    m_dir = std::make_unique<TempDir>();
    m_root = m_dir->path() / "home";
    if (const char* old = std::getenv("CORVANE_HOME"))
        m_saved_env = old;
    setenv("CORVANE_HOME", m_root.c_str(), 1);
    // What the program caches about the computer stays in the test's folder.
    if (const char* old = std::getenv("XDG_CACHE_HOME"))
        m_saved_cache = old;
    setenv("XDG_CACHE_HOME", (m_dir->path() / "cache").c_str(), 1);
}

void TempHome::TearDown() {
    if (m_saved_env) {
        setenv("CORVANE_HOME", m_saved_env->c_str(), 1);
    } else {
        unsetenv("CORVANE_HOME");
    }
    if (m_saved_cache) {
        setenv("XDG_CACHE_HOME", m_saved_cache->c_str(), 1);
    } else {
        unsetenv("XDG_CACHE_HOME");
    }
    m_dir.reset();
}

}  // namespace corvane::test
