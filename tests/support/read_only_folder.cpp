#include "support/read_only_folder.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/mount_namespace.hpp"

namespace corvane::test {

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : m_folder(std::move(folder)) {
    if (::geteuid() != 0) {
        m_perms = std::filesystem::status(m_folder).permissions();
        std::filesystem::permissions(m_folder,
                                     std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
        return;
    }
    if ((m_refused = own_mount_namespace()))
        return;
    if (::mount(m_folder.c_str(), m_folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        m_refused = std::string("bind mount: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
    if (::mount(nullptr, m_folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        m_refused = std::string("read-only remount: ") + std::strerror(errno);
}

ReadOnlyFolder::~ReadOnlyFolder() {
    if (m_mounted)
        ::umount2(m_folder.c_str(), MNT_DETACH);
    if (m_perms) {
        std::error_code ec;
        std::filesystem::permissions(m_folder, *m_perms, ec);
    }
}

}  // namespace corvane::test
