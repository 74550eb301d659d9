#pragma once
// A folder this process and the programs it starts can no longer write, as
// on a read-only disk: a read-only bind mount of it over itself in a mount
// namespace of the process's own when it may make one (root), else, for an
// account that is not root, its write permission taken away. Put back as it
// was when it ends.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::test {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Why the folder could not be made read-only (the test skips with it);
    // none when it is.
    const std::optional<std::string>& refused() const { return m_refused; }

private:
    std::filesystem::path m_folder;
    std::optional<std::string> m_refused;
    bool m_mounted = false;
    std::optional<std::filesystem::perms> m_perms;
};

}  // namespace corvane::test
