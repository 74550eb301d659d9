#include "core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// The folder a path's temporary sibling and fsync go to.
fs::path folder_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Makes a rename in `folder` lasting where the file system allows it. Some
// cannot fsync a folder at all; either way the rename itself stands, so
// nothing is thrown.
void fsync_folder(const fs::path& folder) noexcept {
    int fd = -1;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    FileDescriptor owned(fd);
    ::fsync(owned.get());
}

// Opens close-on-exec, retrying on EINTR.
Result<FileDescriptor> open_descriptor(const fs::path& path, int flags, unsigned mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0)
            return FileDescriptor(fd);
        const int err = errno;
        if (err != EINTR)
            return errno_error(err, "open " + path.string());
    }
}

struct OpenForReading {
    FileDescriptor fd;
    bool regular = false;
    uint64_t size = 0;  // 0 unless regular
};

// Opens for reading without blocking on a FIFO or device, and checks
// whether what was opened is a regular file.
Result<OpenForReading> open_regular(const fs::path& path) {
    Result<FileDescriptor> opened = open_descriptor(path, O_RDONLY | O_NONBLOCK, 0600);
    if (!opened)
        return opened.error();
    OpenForReading out{std::move(opened).value()};
    struct stat st {};
    if (::fstat(out.fd.get(), &st) != 0) {
        const int err = errno;
        return errno_error(err, "fstat " + path.string());
    }
    out.regular = S_ISREG(st.st_mode);
    out.size = out.regular ? static_cast<uint64_t>(st.st_size) : 0;
    if (out.regular) {
        int flags = ::fcntl(out.fd.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(out.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return out;
}

// Reads up to `limit` bytes; fewer only at the end of the file.
Result<std::string> read_up_to(int fd, uint64_t limit, uint64_t size_hint, const fs::path& path) {
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min<uint64_t>(size_hint, limit)));
    char buffer[65536];
    while (out.size() < limit) {
        std::size_t want = static_cast<std::size_t>(
            std::min<uint64_t>(sizeof buffer, limit - static_cast<uint64_t>(out.size())));
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            return errno_error(err, "read " + path.string());
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

class ReadRefusalCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "corvane.read_refusal"; }
    std::string message(int value) const override {
        switch (static_cast<ReadRefusal>(value)) {
            case ReadRefusal::not_regular:
                return "it is not a regular file";
            case ReadRefusal::too_large:
                return "it is too large";
        }
        return "unknown refusal " + std::to_string(value);
    }
};

}  // namespace

void FileDescriptor::reset(int fd) {
    if (m_fd >= 0 && m_fd != fd) {
        // Linux frees the descriptor even when close reports EINTR, so it is
        // never retried.
        ::close(m_fd);
    }
    m_fd = fd;
}

FileDescriptor open_file(const fs::path& path, int flags, unsigned mode) {
    return open_descriptor(path, flags, mode).value();
}

const std::error_category& read_refusal_category() {
    static const ReadRefusalCategory category;
    return category;
}

std::error_code make_error_code(ReadRefusal refusal) {
    return {static_cast<int>(refusal), read_refusal_category()};
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

AtomicFile::AtomicFile(const fs::path& path)
    : AtomicFile(path, "." + path.filename().string() + ".tmp-", "") {}

AtomicFile::AtomicFile(fs::path path, std::string_view temp_prefix)
    : AtomicFile(std::move(path), temp_prefix, ".tmp") {}

AtomicFile::AtomicFile(fs::path path, std::string_view temp_prefix, std::string_view temp_suffix)
    : m_path(std::move(path)) {
    std::string pattern = (folder_of(m_path) / std::string(temp_prefix)).string() + "XXXXXX" +
                          std::string(temp_suffix);
    int fd = ::mkostemps(pattern.data(), static_cast<int>(temp_suffix.size()), O_CLOEXEC);
    if (fd < 0)
        throw_errno(errno, "create temporary file for", m_path);
    m_fd.reset(fd);
    m_temp = pattern;
    // mkstemp already makes it 0600; said again so a future change of the
    // call cannot widen it.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::unlink(m_temp.c_str());
        m_done = true;
        throw_errno(err, "chmod", m_temp);
    }
}

AtomicFile::AtomicFile(fs::path path, const Exclusive& temp) : m_path(std::move(path)) {
    for (;;) {
        fs::path candidate =
            folder_of(m_path) /
            (std::string(temp.prefix) + text::to_hex(crypto::random_bytes(temp.random_bytes)) +
             std::string(temp.suffix));
        try {
            m_fd = open_file(candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::file_exists)
                continue;
            throw;
        }
        m_temp = std::move(candidate);
        break;
    }
    // Made 0600 above; said again so a change of the call cannot widen it.
    if (::fchmod(m_fd.get(), 0600) != 0) {
        int err = errno;
        m_fd.reset();
        ::unlink(m_temp.c_str());
        m_done = true;
        throw_errno(err, "chmod", m_temp);
    }
}

AtomicFile::~AtomicFile() {
    if (!m_done) {
        m_fd.reset();
        ::unlink(m_temp.c_str());
    }
}

void AtomicFile::write(std::string_view bytes) {
    if (m_done || !m_fd)
        throw std::logic_error("AtomicFile written after commit");
    try {
        write_all(m_fd.get(), bytes);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "write " + m_temp.string());
    }
}

void AtomicFile::commit() {
    if (m_done || !m_fd)
        throw std::logic_error("AtomicFile committed twice");
    if (::fsync(m_fd.get()) != 0)
        throw_errno(errno, "fsync", m_temp);
    int fd = m_fd.release();
    if (::close(fd) != 0 && errno != EINTR)
        throw_errno(errno, "close", m_temp);
    if (::rename(m_temp.c_str(), m_path.c_str()) != 0)
        // As std::filesystem::rename would, so callers can name both paths.
        throw fs::filesystem_error("rename", m_temp, m_path,
                                   std::error_code(errno, std::generic_category()));
    m_done = true;
    fsync_folder(folder_of(m_path));
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
    AtomicFile file(path);
    file.write(bytes);
    file.commit();
}

void write_file_new(const fs::path& path, std::string_view bytes, unsigned mode) {
    FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    try {
        write_all(fd.get(), bytes);
        if (::fsync(fd.get()) != 0)
            throw_errno(errno, "fsync", path);
    } catch (...) {
        // We made it, so a half-written file is ours to take away.
        fd.reset();
        ::unlink(path.c_str());
        throw;
    }
}

std::string read_file(const fs::path& path) {
    OpenForReading file = open_regular(path).value();
    if (!file.regular)
        throw_errno(EINVAL, "not a regular file:", path);
    return read_up_to(file.fd.get(), UINT64_MAX, file.size, path).value();
}

Result<std::string> read_file_limited(const fs::path& path, uint64_t limit) {
    Result<OpenForReading> opened = open_regular(path);
    if (!opened)
        return opened.error();
    if (!opened->regular)
        return Error{ReadRefusal::not_regular, "read " + path.string()};
    if (opened->size > limit)
        return Error{ReadRefusal::too_large, "read " + path.string()};
    // The size may have grown since fstat: one byte past the limit tells.
    uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
    Result<std::string> bytes = read_up_to(opened->fd.get(), want, opened->size, path);
    if (bytes && bytes->size() > limit)
        return Error{ReadRefusal::too_large, "read " + path.string()};
    return bytes;
}

bool is_inside(const fs::path& folder, const fs::path& candidate) {
    std::error_code ec;
    fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec)
        return false;
    fs::path full = fs::weakly_canonical(fs::absolute(candidate, ec), ec);
    if (ec)
        return false;
    auto b = base.begin();
    auto c = full.begin();
    // weakly_canonical keeps a trailing separator as an empty last element.
    auto b_end = base.end();
    if (!base.has_filename() && b != b_end && base != base.root_path())
        --b_end;
    for (; b != b_end; ++b, ++c) {
        if (c == full.end() || *b != *c)
            return false;
    }
    // Strictly below: the folder itself is not inside itself.
    for (; c != full.end(); ++c) {
        if (!c->empty())
            return true;
    }
    return false;
}

void make_owner_only(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw_errno(errno, "stat", path);
    mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if (::chmod(path.c_str(), mode) != 0)
        throw_errno(errno, "chmod", path);
}

}  // namespace corvane::core
