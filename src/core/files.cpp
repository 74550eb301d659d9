#include "core/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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

namespace {

void write_every_byte(int fd, std::string_view bytes, const std::string& context) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), context);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void write_all(int fd, std::string_view bytes) {
    write_every_byte(fd, bytes, "write");
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    write_every_byte(fd, bytes, "write " + path.string());
}

AtomicFile::AtomicFile(const fs::path& path)
    : AtomicFile(path, fmt::format(".{}.tmp-", path.filename().string()), "") {}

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
    // Named by the file it will replace: the temporary name is ours.
    write_all(m_fd.get(), bytes, m_path);
}

void AtomicFile::commit() {
    if (m_done || !m_fd)
        throw std::logic_error("AtomicFile committed twice");
    if (::fsync(m_fd.get()) != 0)
        throw_errno(errno, "fsync", m_path);
    int fd = m_fd.release();
    if (::close(fd) != 0 && errno != EINTR)
        throw_errno(errno, "close", m_path);
    if (::rename(m_temp.c_str(), m_path.c_str()) != 0)
        // As std::filesystem::rename would, so callers can name both paths.
        throw fs::filesystem_error("rename", m_temp, m_path,
                                   std::error_code(errno, std::generic_category()));
    m_done = true;
    fsync_folder(folder_of(m_path));
}

namespace {

constexpr std::string_view BATCH_PREFIX = ".batch-";
// Each fdatasync ends in a flush of the disk's cache; waited for from
// several threads at once, the block layer merges them into a few.
constexpr std::size_t SYNC_THREADS = 16;

// fdatasync of every descriptor, on up to SYNC_THREADS named threads. Gives
// the first failure's errno and index, or none.
std::optional<std::pair<int, std::size_t>> sync_together(const std::vector<int>& fds) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::optional<std::pair<int, std::size_t>> failed;  // guarded by mutex
    auto work = [&] {
        for (std::size_t i = next++; i < fds.size(); i = next++) {
            if (::fdatasync(fds[i]) != 0) {
                const int err = errno;
                std::lock_guard lock(mutex);
                if (!failed)
                    failed = std::pair{err, i};
            }
        }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min(SYNC_THREADS, fds.size());
    for (std::size_t t = 1; t < count; ++t)
        threads.emplace_back([&] {
            ::pthread_setname_np(::pthread_self(), "file-sync");
            work();
        });
    work();
    for (std::thread& thread : threads)
        thread.join();
    return failed;
}
constexpr std::string_view BATCH_LIST = "list";

// A target's place below the batch's folder, or none when it is not
// strictly below it as written.
std::optional<fs::path> below(const fs::path& folder, const fs::path& target) {
    fs::path relative = target.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty() || relative.is_absolute())
        return std::nullopt;
    for (const fs::path& piece : relative)
        if (piece == ".." || piece == ".")
            return std::nullopt;
    return relative;
}

}  // namespace

FileBatch::FileBatch(fs::path folder) : m_folder(std::move(folder)) {}

FileBatch::~FileBatch() {
    for (std::size_t i = m_moved; i < m_files.size(); ++i) {
        m_files[i].fd.reset();
        ::unlink(m_files[i].temp.c_str());
    }
    if (m_batch.empty())
        return;
    if (m_moved == 0) {
        m_list.reset();
        std::error_code ec;
        fs::remove_all(m_batch, ec);
    }
    // Otherwise the list stays: the next sweep checks the targets moved.
}

void FileBatch::open_batch() {
    if (fs::create_directories(m_folder))
        m_made_folders.push_back(m_folder);
    for (;;) {
        fs::path candidate =
            m_folder / (std::string(BATCH_PREFIX) + text::to_hex(crypto::random_bytes(4)));
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            m_batch = std::move(candidate);
            break;
        }
        if (errno != EEXIST)
            throw_errno(errno, "mkdir", candidate);
    }
    m_list = open_file(m_batch / std::string(BATCH_LIST), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (::flock(m_list.get(), LOCK_EX | LOCK_NB) != 0)
        throw_errno(errno, "lock", m_batch);
}

void FileBatch::add(const fs::path& target, std::string_view bytes) {
    if (m_committed)
        throw std::logic_error("FileBatch added to after commit");
    std::optional<fs::path> relative = below(m_folder, target);
    if (!relative)
        throw std::invalid_argument("a batch's file must lie inside " + m_folder.string() + ": " +
                                    target.string());
    if (m_batch.empty())
        open_batch();

    // The folders made here are synced into their parents at commit.
    std::vector<fs::path> missing;
    for (fs::path at = target.parent_path(); !at.empty() && at != m_folder && !fs::exists(at);
         at = at.parent_path())
        missing.push_back(at);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (fs::create_directory(*it))
            m_made_folders.push_back(*it);

    Staged staged;
    staged.temp = m_batch / (std::to_string(m_counter++) + ".part");
    staged.fd = open_file(staged.temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    staged.list_offset = m_list_bytes;
    staged.size = bytes.size();
    try {
        write_all(staged.fd.get(), bytes, target);
        std::string entry = relative->string();
        entry.push_back('\0');
        write_all(m_list.get(), entry, m_batch / std::string(BATCH_LIST));
        m_list_bytes += entry.size();
    } catch (...) {
        staged.fd.reset();
        ::unlink(staged.temp.c_str());
        if (::ftruncate(m_list.get(), static_cast<off_t>(staged.list_offset)) == 0)
            m_list_bytes = staged.list_offset;
        throw;
    }
    m_files.push_back(std::move(staged));
    m_targets.push_back(target);
    m_bytes += bytes.size();
}

void FileBatch::drop_after(std::size_t count) {
    if (m_committed || count >= m_files.size())
        return;
    const uint64_t offset = m_files[count].list_offset;
    while (m_files.size() > count) {
        m_files.back().fd.reset();
        ::unlink(m_files.back().temp.c_str());
        m_bytes -= m_files.back().size;
        m_files.pop_back();
        m_targets.pop_back();
    }
    if (::ftruncate(m_list.get(), static_cast<off_t>(offset)) == 0)
        m_list_bytes = offset;
}

void FileBatch::commit() {
    if (m_committed)
        throw std::logic_error("FileBatch committed twice");
    m_committed = true;
    if (m_files.empty())
        return;
    // Every write-back is started before any is waited for, so the file
    // system makes them lasting in one go instead of one journal commit
    // each.
    for (const Staged& file : m_files)
        ::sync_file_range(file.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    ::sync_file_range(m_list.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    std::vector<int> fds;
    fds.reserve(m_files.size() + 1);
    for (const Staged& file : m_files)
        fds.push_back(file.fd.get());
    fds.push_back(m_list.get());
    if (auto failed = sync_together(fds))
        throw_errno(failed->first, "fdatasync",
                    failed->second < m_files.size() ? m_files[failed->second].temp
                                                    : m_batch / std::string(BATCH_LIST));
    // The list is found again after a crash before any target is moved.
    fsync_folder(m_batch);
    fsync_folder(m_folder);

    std::set<fs::path> folders;
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        Staged& file = m_files[i];
        int fd = file.fd.release();
        if (::close(fd) != 0 && errno != EINTR)
            throw_errno(errno, "close", file.temp);
        if (::rename(file.temp.c_str(), m_targets[i].c_str()) != 0)
            throw fs::filesystem_error("rename", file.temp, m_targets[i],
                                       std::error_code(errno, std::generic_category()));
        ++m_moved;
        folders.insert(folder_of(m_targets[i]));
    }
    for (const fs::path& made : m_made_folders)
        folders.insert(folder_of(made));
    for (const fs::path& folder : folders)
        fsync_folder(folder);
}

void FileBatch::finish() noexcept {
    for (std::size_t i = m_moved; i < m_files.size(); ++i) {
        m_files[i].fd.reset();
        ::unlink(m_files[i].temp.c_str());
    }
    if (!m_batch.empty()) {
        m_list.reset();
        std::error_code ec;
        fs::remove_all(m_batch, ec);
    }
    m_batch.clear();
    m_files.clear();
    m_targets.clear();
    m_made_folders.clear();
    m_bytes = 0;
    m_list_bytes = 0;
    m_moved = 0;
    m_committed = false;
}

void sweep_batches(const fs::path& folder, const std::function<bool(const fs::path&)>& keep) {
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec)
        return;
    std::vector<fs::path> batches;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(BATCH_PREFIX, 0) == 0 && entry.is_directory(ec) && !entry.is_symlink(ec))
            batches.push_back(entry.path());
    }
    for (const fs::path& batch : batches) {
        Result<FileDescriptor> list =
            open_descriptor(batch / std::string(BATCH_LIST), O_RDONLY | O_NOFOLLOW, 0600);
        if (list) {
            // A batch whose writer lives holds its list locked.
            if (::flock(list->get(), LOCK_EX | LOCK_NB) != 0)
                continue;
            Result<std::string> listed = read_up_to(list->get(), UINT64_MAX, 0, batch);
            if (!listed)
                continue;
            std::size_t at = 0;
            while (at < listed->size()) {
                std::size_t end = listed->find('\0', at);
                if (end == std::string::npos)
                    break;  // a name cut short by the crash was never moved
                fs::path target = folder / listed->substr(at, end - at);
                at = end + 1;
                if (below(folder, target) && !keep(target))
                    fs::remove(target, ec);
            }
        }
        fs::remove_all(batch, ec);
    }
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
    AtomicFile file(path);
    file.write(bytes);
    file.commit();
}

void write_file_new(const fs::path& path, std::string_view bytes, unsigned mode) {
    FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    try {
        write_all(fd.get(), bytes, path);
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
        throw std::system_error(ReadRefusal::not_regular, "read " + path.string());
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
    if ((st.st_mode & 07777) == mode)
        return;
    if (::chmod(path.c_str(), mode) != 0)
        throw_errno(errno, "chmod", path);
}

bool can_write_in(const fs::path& folder) {
    fs::path at = fs::absolute(folder).lexically_normal();
    std::error_code ec;
    while (!fs::exists(at, ec) && at.has_relative_path())
        at = at.parent_path();
    // The effective ids decide what a write meets, as they do for open().
    return ::faccessat(AT_FDCWD, at.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace corvane::core
