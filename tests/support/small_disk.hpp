#pragma once
// A disk of a few megabytes over a folder, for a full disk without filling
// the real one: a tmpfs mounted on the folder in a mount namespace of the
// process's own, so the programs it starts see it and the rest of the
// system never does. Needs the right to mount (root); unmounted when it
// ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::test {

class SmallDisk {
public:
    SmallDisk(std::filesystem::path folder, std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Why the disk could not be made (the test skips with it); none when
    // it is there.
    const std::optional<std::string>& refused() const { return m_refused; }

    // Writes `name` in the folder until the disk is full, then gives back
    // `spare` bytes of it (0: none).
    void fill(const std::string& name, std::uint64_t spare = 0) const;

private:
    std::filesystem::path m_folder;
    std::optional<std::string> m_refused;
    bool m_mounted = false;
};

}  // namespace corvane::test
