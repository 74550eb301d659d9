#pragma once
// Files: whole-file replacement through a temporary file, exclusive
// creation, owned descriptors. Every descriptor is opened close-on-exec.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace corvane::core {

// An owned POSIX file descriptor; closes on destruction. Move-only.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Writes a file whole: the bytes go to a temporary file in the same folder,
// which is fsynced and renamed over `path` on commit(); the folder is then
// fsynced where the file system allows it. Once the rename is done commit()
// does not throw: the new file stands, and a caller told otherwise would
// undo or redo a change that is made. Without commit() the temporary file
// is removed and `path` is untouched. Owner-only (0600) on POSIX. Throws
// std::system_error.
class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& path);
    // The same, with the temporary file named `temp_prefix`, random
    // characters and ".tmp" (a file format may fix the name).
    AtomicFile(std::filesystem::path path, std::string_view temp_prefix);

    // Exclusive mode, for a temporary file whose whole name the file's
    // format gives: `{prefix}{hex}{suffix}` in the same folder, `hex` being
    // 2 * `random_bytes` random lower-case hex digits. It is made with
    // O_EXCL, and another name drawn while one is taken, so no other
    // writer's temporary file is ever opened or replaced.
    struct Exclusive {
        std::string_view prefix;
        std::size_t random_bytes;
        std::string_view suffix;
    };
    AtomicFile(std::filesystem::path path, const Exclusive& temp);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view bytes);
    void commit();

    const std::filesystem::path& path() const { return m_path; }

private:
    AtomicFile(std::filesystem::path path, std::string_view temp_prefix,
               std::string_view temp_suffix);

    std::filesystem::path m_path;
    std::filesystem::path m_temp;
    FileDescriptor m_fd;
    bool m_done = false;
};

// AtomicFile in one call.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` exclusively (O_EXCL: fails if it exists) and writes the
// bytes; `mode` applies on POSIX before the umask. Throws std::system_error
// (errc::file_exists when it already exists).
void write_file_new(const std::filesystem::path& path, std::string_view bytes,
                    unsigned mode = 0644);

// Reads a whole regular file. Throws std::system_error when it cannot be
// opened or is not a regular file.
std::string read_file(const std::filesystem::path& path);

// Why read_file_limited read nothing. As error codes their messages are
// "it is not a regular file" and "it is too large".
enum class ReadRefusal { not_regular = 1, too_large };
const std::error_category& read_refusal_category();
std::error_code make_error_code(ReadRefusal refusal);

// Reads at most `limit` bytes of a file opened without blocking on a FIFO
// or device: the descriptor is opened O_NONBLOCK, checked with fstat to be
// a regular file, and read up to limit + 1 bytes. Fails with a ReadRefusal
// code when it is not a regular file or is larger than `limit`, and with
// the system's code (context "open PATH", "read PATH") when it cannot be
// opened or read.
Result<std::string> read_file_limited(const std::filesystem::path& path, uint64_t limit);

// Opens a file close-on-exec. Throws std::system_error.
FileDescriptor open_file(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// Writes every byte to a descriptor, retrying on EINTR. Throws
// std::system_error.
void write_all(int fd, std::string_view bytes);

// True when `candidate`, made absolute and normalised (with symbolic links
// followed as far as they exist), lies strictly inside `folder` (also
// normalised): the folder itself is not inside itself.
bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& candidate);

// Sets owner-only permissions (0700 for folders, 0600 for files) on POSIX.
void make_owner_only(const std::filesystem::path& path);

}  // namespace corvane::core

template <>
struct std::is_error_code_enum<corvane::core::ReadRefusal> : std::true_type {};
