#pragma once
// Files: whole-file replacement through a temporary file, exclusive
// creation, owned descriptors. Every descriptor is opened close-on-exec.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// New files made lasting together, for work that records many files in
// one transaction. Each file is written, as it is added, into a folder of
// the batch's own (`.batch-{hex}` inside `folder`, owner-only), beside a
// list of the targets; commit() starts every file's write-back, waits for
// all of them and the list, moves each file over its target and syncs
// each target folder once. A crash at any point leaves either nothing at
// the targets or a list that sweep_batches finds, so targets that no
// record came to name are removed at the next pass. One thread at a time;
// the batch's folder is locked (flock) while the batch lives.
class FileBatch {
public:
    // Nothing is made until the first add.
    explicit FileBatch(std::filesystem::path folder);
    // Removes what was written and not moved. A batch committed but not
    // finished keeps its list, so the next sweep checks its targets.
    ~FileBatch();
    FileBatch(const FileBatch&) = delete;
    FileBatch& operator=(const FileBatch&) = delete;

    // Writes `bytes` for `target`, which must lie inside the folder (its
    // own folders are made as needed). Throws std::system_error (the
    // file's own temporary file then gone) or std::invalid_argument for a
    // target outside the folder.
    void add(const std::filesystem::path& target, std::string_view bytes);
    // Drops the files added since the batch held `count` (a record that
    // was refused); they were never moved.
    void drop_after(std::size_t count);

    std::size_t size() const { return m_files.size(); }
    uint64_t bytes() const { return m_bytes; }
    const std::vector<std::filesystem::path>& targets() const { return m_targets; }

    // Makes every file lasting and moves it over its target. Throws
    // std::system_error; the targets moved before the failure stand (the
    // caller removes those no record names, or the sweep does).
    void commit();
    // Once the records naming the targets are committed, or the caller has
    // removed the targets they do not name: the list and folder go.
    void finish() noexcept;

private:
    struct Staged {
        std::filesystem::path temp;
        FileDescriptor fd;
        uint64_t list_offset = 0;
        uint64_t size = 0;
    };
    void open_batch();

    std::filesystem::path m_folder;
    std::filesystem::path m_batch;  // empty until the first add
    FileDescriptor m_list;
    std::vector<Staged> m_files;
    std::vector<std::filesystem::path> m_targets;
    std::vector<std::filesystem::path> m_made_folders;
    uint64_t m_bytes = 0;
    uint64_t m_list_bytes = 0;
    std::size_t m_counter = 0;
    std::size_t m_moved = 0;
    bool m_committed = false;
};

// Clears what batches inside `folder` left when they ended before
// finish(): each listed target that `keep` refuses is removed (a target
// already gone is no failure), then the batch's folder with its unmoved
// files. A batch still held by a live process is left alone. Never throws
// for the files; `keep` may throw, and the batch then stays for the next
// sweep.
void sweep_batches(const std::filesystem::path& folder,
                   const std::function<bool(const std::filesystem::path&)>& keep);

// AtomicFile in one call.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` exclusively (O_EXCL: fails if it exists) and writes the
// bytes; `mode` applies on POSIX before the umask. Throws std::system_error
// (errc::file_exists when it already exists).
void write_file_new(const std::filesystem::path& path, std::string_view bytes,
                    unsigned mode = 0644);

// Reads a whole regular file. Throws std::system_error when it cannot be
// opened or read, or (ReadRefusal::not_regular) is not a regular file.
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
// std::system_error whose context names `path` ("write /x/run.lock"); the
// form without a path is for a descriptor that names no file (standard
// error).
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);
void write_all(int fd, std::string_view bytes);

// True when `candidate`, made absolute and normalised (with symbolic links
// followed as far as they exist), lies strictly inside `folder` (also
// normalised): the folder itself is not inside itself.
bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& candidate);

// Sets owner-only permissions (0700 for folders, 0600 for files) on POSIX,
// leaving a path that has them already untouched (so a read-only disk
// refuses nothing that needs no change). Throws std::system_error.
void make_owner_only(const std::filesystem::path& path);

// False when this process cannot make or change files in `folder`, or, when
// it does not exist yet, in the nearest folder above it that does: a
// read-only disk or mount, or permissions that refuse it.
bool can_write_in(const std::filesystem::path& folder);

}  // namespace corvane::core

template <>
struct std::is_error_code_enum<corvane::core::ReadRefusal> : std::true_type {};
