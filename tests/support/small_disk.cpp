#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/mount_namespace.hpp"

namespace corvane::test {

SmallDisk::SmallDisk(std::filesystem::path folder, std::uint64_t bytes)
    : m_folder(std::move(folder)) {
    std::filesystem::create_directories(m_folder);
    if (::geteuid() != 0) {
        m_refused = "mounting a small disk needs root";
        return;
    }
    if ((m_refused = own_mount_namespace()))
        return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", m_folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_refused = std::string("mounting tmpfs: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
}

SmallDisk::~SmallDisk() {
    if (m_mounted)
        ::umount2(m_folder.c_str(), MNT_DETACH);
}

void SmallDisk::fill(const std::string& name, std::uint64_t spare) const {
    const std::filesystem::path path = m_folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
    const std::vector<char> block(4096, 'x');
    off_t written = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0)
            break;
        written += n;
    }
    const int err = errno;
    if (spare > 0)
        (void)::ftruncate(
            fd, written > static_cast<off_t>(spare) ? written - static_cast<off_t>(spare) : 0);
    ::close(fd);
    if (err != ENOSPC)
        throw std::runtime_error("filling " + path.string() + ": " + std::strerror(err));
}

}  // namespace corvane::test
