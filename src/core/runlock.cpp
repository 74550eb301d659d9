#include "core/runlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Opened for reading and appending, never truncated by opening. Every
// opening is its own open file description, so a second opening in this
// process is refused by flock exactly as another process is.
FileDescriptor open_lock_file(const fs::path& path) {
    return open_file(path, O_RDWR | O_APPEND | O_CREAT, 0600);
}

bool try_lock(int fd, const fs::path& path) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "lock " + path.string());
        }
    }
}

// The holder's text: the first bytes of the file, made valid UTF-8, with
// surrounding whitespace removed. The lock is advisory, so it can be read
// while somebody else holds it.
std::string read_holder(int fd) {
    char buffer[HOLDER_READ_LIMIT];
    ssize_t n;
    do {
        n = ::pread(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return {};
    return text::trim(text::make_valid_utf8(std::string_view(buffer, static_cast<std::size_t>(n))));
}

void write_holder(int fd, std::string_view what, const fs::path& path) {
    if (::ftruncate(fd, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "clear " + path.string());
    }
    // Unbuffered and appending to an empty file: the line is there at once.
    write_all(fd, holder_line(what), path);
}

void make_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
}

}  // namespace

std::string holder_line(std::string_view what) {
    return fmt::format("{}, started {}, process {}", what, format_local(utcnow(), "%Y-%m-%d %H:%M"),
                       ::getpid());
}

void HeldLock::release() noexcept {
    if (!m_fd)
        return;
    if (m_clear) {
        int ignored = ::ftruncate(m_fd.get(), 0);
        (void)ignored;
    }
    ::flock(m_fd.get(), LOCK_UN);
    m_fd.reset();
}

HeldLock::~HeldLock() {
    release();
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        m_fd = std::move(other.m_fd);
        m_clear = other.m_clear;
    }
    return *this;
}

std::string busy_sentence(std::string_view holder) {
    return "Another command (" + (holder.empty() ? std::string("unknown") : std::string(holder)) +
           ") is working in this home folder. Wait for it to finish, then try again.";
}

HeldLock hold(const Home& home, std::string_view what, std::string_view name,
              std::chrono::milliseconds wait) {
    fs::create_directories(home.root());
    fs::path path = home.root() / fs::path(std::string(name));
    FileDescriptor fd = open_lock_file(path);
    const auto deadline = Clock::now() + wait;
    while (!try_lock(fd.get(), path)) {
        if (Clock::now() >= deadline) {
            throw Busy(busy_sentence(read_holder(fd.get())));
        }
        std::this_thread::sleep_for(LOCK_POLL_INTERVAL);
    }
    // From here the HeldLock owns the release, also when writing fails.
    HeldLock held(path, std::move(fd), true);
    write_holder(held.m_fd.get(), what, path);
    return held;
}

HeldLock waiting(const fs::path& path, std::chrono::milliseconds seconds,
                 std::optional<std::string_view> what, std::optional<std::string_view> behind) {
    make_parent(path);
    FileDescriptor fd = open_lock_file(path);
    const auto deadline = Clock::now() + seconds;
    while (!try_lock(fd.get(), path)) {
        std::string holder = behind ? read_holder(fd.get()) : std::string();
        bool other_work = behind && !holder.empty() && !holder.starts_with(*behind);
        if (Clock::now() >= deadline || other_work) {
            if (!behind)
                holder = read_holder(fd.get());
            throw Busy(path.filename().string() + " is held by another window or command.", holder);
        }
        std::this_thread::sleep_for(LOCK_POLL_INTERVAL);
    }
    HeldLock held(path, std::move(fd), what.has_value());
    if (what)
        write_holder(held.m_fd.get(), *what, path);
    return held;
}

}  // namespace corvane::core
