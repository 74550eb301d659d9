#pragma once
// Lock files: at most one piece of long work per data folder (run.lock),
// one window per data folder (app.lock), and short changes that wait their
// turn (office.lock). The lock is an operating-system lock held by an open
// file, so it dies with its holder; it excludes other processes, other
// threads and a second opening by the same thread alike. A started child
// process never keeps it: the descriptor is close-on-exec.
//
// While held, a lock file holds one line naming the holder: the
// description, ", started ", the local time as YYYY-MM-DD HH:MM,
// ", process " and the process number.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/home.hpp"

namespace corvane::core {

inline constexpr const char* LOCK_FILE_NAME = "run.lock";
// How long a run started in the background waits for the run lock.
inline constexpr int RUN_WAIT_SECONDS = 60;
// The most of a lock file read back as the holder's text.
inline constexpr std::size_t HOLDER_READ_LIMIT = 1024;
// The pause between two tries while a caller waits.
inline constexpr std::chrono::milliseconds LOCK_POLL_INTERVAL{50};

// A lock file is held by somebody else. `holder` is the holder's text as
// read from the file when `waiting` was refused (empty from `hold`).
class Busy : public UserError {
public:
    explicit Busy(const std::string& sentence, std::string holder_text = {})
        : UserError(sentence), holder(std::move(holder_text)) {}
    std::string holder;
};

// A held lock; released when destroyed, in this order: the file is cleared
// (when this holder wrote into it), unlocked, closed. Move-only.
class HeldLock {
public:
    HeldLock(HeldLock&&) noexcept = default;
    HeldLock& operator=(HeldLock&& other) noexcept;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock();

    const std::filesystem::path& path() const { return m_path; }

private:
    friend HeldLock hold(const Home&, std::string_view, std::string_view,
                         std::chrono::milliseconds);
    friend HeldLock waiting(const std::filesystem::path&, std::chrono::milliseconds,
                            std::optional<std::string_view>, std::optional<std::string_view>);
    HeldLock(std::filesystem::path path, FileDescriptor fd, bool clear)
        : m_path(std::move(path)), m_fd(std::move(fd)), m_clear(clear) {}
    void release() noexcept;

    std::filesystem::path m_path;
    FileDescriptor m_fd;
    bool m_clear = false;
};

// The lock for long work on the data folder: `name` in home's root (which
// is created when missing), tried until `wait` has passed (zero: one try).
// Writes the holder line for `what`. Refused with Busy: "Another command
// ({holder's text, or unknown}) is working in this home folder. Wait for
// it to finish, then try again." A file or folder that cannot be made or
// opened throws std::system_error instead.
[[nodiscard]] HeldLock hold(const Home& home, std::string_view what,
                            std::string_view name = LOCK_FILE_NAME,
                            std::chrono::milliseconds wait = std::chrono::milliseconds{0});

// The lock on any file for a short change that waits its turn, up to
// `seconds`. With `what` the holder line is written (and cleared on
// release). With `behind`, the caller gives up at once when the holder's
// text is not empty and does not start with it. Refused with Busy:
// "{file name} is held by another window or command.", holder set to the
// holder's text at that moment.
[[nodiscard]] HeldLock waiting(const std::filesystem::path& path, std::chrono::milliseconds seconds,
                               std::optional<std::string_view> what = std::nullopt,
                               std::optional<std::string_view> behind = std::nullopt);

// The sentence hold() refuses with, for the holder's text (empty: unknown).
std::string busy_sentence(std::string_view holder);

// The holder line this process writes for `what`, at the present time.
std::string holder_line(std::string_view what);

}  // namespace corvane::core
