#pragma once
// Watching folders: the watched folders are kept under the operating
// system's change notifications (inotify, one watch per folder), and the
// caller's pass runs whenever a PDF in one of them changes, a moment after
// the change so the file can finish being written, and also on a timer in
// case a notification was missed. A pass does the whole of the work (a scan
// skips every file it has seen, so an extra pass costs little).

#include <chrono>
#include <functional>
#include <vector>

#include "core/config.hpp"
#include "core/files.hpp"

namespace corvane::fetcher {

// Quiet seconds after which a pass runs without a notification.
inline constexpr double RESCAN_SECONDS = 60.0;
// Seconds between a notification and the pass it wakes (the watch's own
// settle wait; scans have theirs, SETTLE_SECONDS in folder_import.hpp).
inline constexpr double WATCH_SETTLE_SECONDS = 3.0;
// How often the loop looks for a notification and counts quiet time.
inline constexpr double POLL_SECONDS = 1.0;

// A flag that any thread raises and another waits for, without missing a
// raise that comes between a look and a wait. raise() is also safe in a
// signal handler (it only writes to an eventfd). Not copyable.
class WatchFlag {
public:
    WatchFlag();  // throws std::system_error when no eventfd can be made
    WatchFlag(const WatchFlag&) = delete;
    WatchFlag& operator=(const WatchFlag&) = delete;

    void raise() noexcept;
    void lower() noexcept;
    bool raised() const noexcept;

    // Waits up to `timeout` until this flag, or `also` when given, is
    // raised; gives whether this flag is raised.
    bool wait_for(std::chrono::duration<double> timeout, const WatchFlag* also = nullptr) const;

    // The eventfd behind the flag, readable while it is raised, for poll().
    int fd() const { return m_event.get(); }

private:
    core::FileDescriptor m_event;
};

// Runs `process` at once, then `settle_seconds` after a notification about
// a PDF in one of `folders` (a name ending in ".pdf" in any case, made,
// changed, moved in or out, or deleted), and after every `rescan_seconds`
// of looks (one per `poll_seconds`) without one, counted from the end of
// the last pass; returns when `stop` is raised.
//
// A folder whose path (a leading "~" is the user's home folder) is not a
// folder is logged at warning level and not watched for the rest of the
// watch. Recursive folders have every folder below them watched too, new
// ones included (links to folders are not followed).
//
// Every pass runs on the calling thread, one at a time; the notifications
// are read on a thread of their own ("corvane-watch") that only raises a
// flag. `stop` may be raised from any thread: it wakes every wait at once,
// settle wait included, without a pass; a pass already running is not
// interrupted. A failure raised by `process` ends the watch and reaches the
// caller after the notifications have stopped.
void run_watch(const std::vector<core::WatchFolder>& folders, const std::function<void()>& process,
               const WatchFlag& stop, double rescan_seconds = RESCAN_SECONDS,
               double settle_seconds = WATCH_SETTLE_SECONDS, double poll_seconds = POLL_SECONDS);

}  // namespace corvane::fetcher
