#include "fetcher/watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "fetcher/folder_import.hpp"

namespace corvane::fetcher {

namespace fs = std::filesystem;

namespace {

const core::logging::Logger& watch_log() {
    static const core::logging::Logger logger = core::logging::logger("fetcher.watch");
    return logger;
}

int poll_timeout_ms(std::chrono::duration<double> d) {
    double ms = std::ceil(d.count() * 1000.0);
    if (ms <= 0)
        return 0;
    return ms > 1e9 ? 1'000'000'000 : static_cast<int>(ms);
}

bool names_pdf(std::string_view name) {
    return core::text::ascii_lower(name).ends_with(".pdf");
}

constexpr uint32_t EVENTS = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

// The notification side: one inotify instance for every folder, read on a
// thread of its own, which only raises `changed`.
class Watcher {
public:
    explicit Watcher(WatchFlag& changed) : m_changed(changed) {
        int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "inotify_init1");
        m_inotify.reset(fd);
    }
    ~Watcher() { stop(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Before start() only; afterwards only the watcher's thread adds.
    void add(const fs::path& folder, bool recursive) { add_tree(folder, recursive, false); }

    void start() {
        m_thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "corvane-watch");
            run();
        });
    }

    void stop() {
        if (!m_thread.joinable())
            return;
        m_quit.raise();
        m_thread.join();
    }

private:
    struct Watched {
        fs::path path;
        bool recursive = false;
    };

    // Watches `folder` and, when recursive, every folder below it; gives
    // whether a PDF lies anywhere in what was added.
    bool add_tree(const fs::path& folder, bool recursive, bool is_below) {
        add_one(folder, recursive, is_below);
        bool holds_pdf = false;
        if (!recursive)
            return holds_pdf;
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                            ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code kind;
            if (it->is_symlink(kind))
                continue;
            if (it->is_directory(kind))
                add_one(it->path(), true, true);
            else if (names_pdf(it->path().filename().string()))
                holds_pdf = true;
        }
        return holds_pdf;
    }

    void add_one(const fs::path& folder, bool recursive, bool is_below) {
        // Folders below a watched one are never reached through a link.
        uint32_t mask = EVENTS | (is_below ? IN_DONT_FOLLOW : 0);
        int wd = ::inotify_add_watch(m_inotify.get(), folder.c_str(), mask);
        if (wd < 0) {
            int err = errno;
            // Running out of watches is said once, not for every folder.
            bool limit = err == ENOSPC || err == ENOMEM;
            if (!limit || !m_warned_limit) {
                watch_log().warning("The folder {} could not be watched: {}",
                                    core::text::make_valid_utf8(folder.string()),
                                    std::error_code(err, std::generic_category()).message());
            }
            m_warned_limit = m_warned_limit || limit;
            return;
        }
        // The same folder reached twice (watched folders inside one another)
        // keeps one watch, recursive when either asked for it.
        auto [it, added] = m_watches.try_emplace(wd, Watched{folder, recursive});
        if (!added)
            it->second.recursive = it->second.recursive || recursive;
    }

    void forget_below(const fs::path& folder) {
        for (auto it = m_watches.begin(); it != m_watches.end();) {
            auto [a, b] = std::mismatch(folder.begin(), folder.end(), it->second.path.begin(),
                                        it->second.path.end());
            if (a == folder.end()) {
                ::inotify_rm_watch(m_inotify.get(), it->first);
                it = m_watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run() {
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            struct pollfd fds[2] = {{m_inotify.get(), POLLIN, 0}, {m_quit.fd(), POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                watch_log().warning("Folder notifications stopped: {}",
                                    std::error_code(errno, std::generic_category()).message());
                return;
            }
            if (m_quit.raised())
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            for (;;) {
                ssize_t n = ::read(m_inotify.get(), buffer, sizeof buffer);
                if (n <= 0)
                    break;
                handle(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    void handle(const char* buffer, std::size_t size) {
        std::size_t offset = 0;
        while (offset + sizeof(struct inotify_event) <= size) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
            offset += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                // Notifications were lost: one of them may have been a PDF.
                m_changed.raise();
                continue;
            }
            auto watched = m_watches.find(event->wd);
            if (watched == m_watches.end())
                continue;
            if (event->mask & IN_IGNORED) {
                m_watches.erase(watched);
                continue;
            }
            std::string name = event->len > 0 ? std::string(event->name) : std::string();
            if (names_pdf(name))
                m_changed.raise();
            if ((event->mask & IN_ISDIR) == 0 || name.empty())
                continue;
            fs::path path = watched->second.path / name;
            if (event->mask & (IN_MOVED_FROM | IN_DELETE)) {
                forget_below(path);
            } else if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && watched->second.recursive) {
                // A folder moved in brings its files without notifications
                // of their own.
                if (add_tree(path, true, true))
                    m_changed.raise();
            }
        }
    }

    WatchFlag& m_changed;
    WatchFlag m_quit;
    core::FileDescriptor m_inotify;
    // Touched by the caller's thread before start() and by the watcher's
    // thread after it, never by both at once.
    std::map<int, Watched> m_watches;
    bool m_warned_limit = false;
    std::thread m_thread;
};

}  // namespace

// ---- WatchFlag ----------------------------------------------------------------

// The flag is the eventfd's counter: raised when it is not zero. Keeping the
// state in the kernel makes every raise, look and lower one atomic step.
WatchFlag::WatchFlag() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    m_event.reset(fd);
}

void WatchFlag::raise() noexcept {
    uint64_t one = 1;
    // Fails only when the counter is already at its ceiling: raised anyway.
    ssize_t written = ::write(m_event.get(), &one, sizeof one);
    (void)written;
}

void WatchFlag::lower() noexcept {
    uint64_t count = 0;
    ssize_t got = ::read(m_event.get(), &count, sizeof count);
    (void)got;
}

bool WatchFlag::raised() const noexcept {
    struct pollfd fd = {m_event.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

bool WatchFlag::wait_for(std::chrono::duration<double> timeout, const WatchFlag* also) const {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
        if (raised())
            return true;
        if (also != nullptr && also->raised())
            return false;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        struct pollfd fds[2] = {{m_event.get(), POLLIN, 0}, {-1, 0, 0}};
        if (also != nullptr) {
            fds[1].fd = also->m_event.get();
            fds[1].events = POLLIN;
        }
        int ready = ::poll(fds, also != nullptr ? 2 : 1,
                           poll_timeout_ms(std::chrono::duration<double>(left)));
        if (ready < 0 && errno != EINTR)
            return raised();
    }
}

// ---- run_watch -------------------------------------------------------------------

void run_watch(const std::vector<core::WatchFolder>& folders, const std::function<void()>& process,
               const WatchFlag& stop, double rescan_seconds, double settle_seconds,
               double poll_seconds) {
    WatchFlag changed;
    Watcher watcher(changed);
    for (const core::WatchFolder& folder : folders) {
        fs::path path = expand_user(folder.path);
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            watcher.add(path, folder.recursive);
        } else {
            watch_log().warning("{}: the folder {} could not be found, so it is not being watched",
                                folder.name, core::text::make_valid_utf8(path.string()));
        }
    }
    // From here the watcher's destructor stops its thread on every way out,
    // a failure of a pass included, before the failure reaches the caller.
    watcher.start();

    const auto poll = std::chrono::duration<double>(poll_seconds > 0 ? poll_seconds : POLL_SECONDS);
    const auto settle = std::chrono::duration<double>(std::max(settle_seconds, 0.0));
    // Quiet looks before a pass without a notification.
    const double ratio = rescan_seconds / poll.count();
    const long looks_needed = std::max(1L, static_cast<long>(std::ceil(ratio - 1e-9)));

    process();
    long quiet = 0;
    while (!stop.raised()) {
        if (changed.wait_for(poll, &stop)) {
            if (stop.wait_for(settle))
                break;
            changed.lower();
        } else {
            if (stop.raised())
                break;
            if (++quiet < looks_needed)
                continue;
        }
        quiet = 0;
        if (!stop.raised())
            process();
    }
    watcher.stop();
}

}  // namespace corvane::fetcher
