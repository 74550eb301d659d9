#include "parser/worker.hpp"

#include <cxxabi.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/mutex.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "parser/ceiling.hpp"
#include "parser/reply_codec.hpp"

namespace corvane::parser {

using core::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("parser.worker");
    return logger;
}

// ---- the pipe ----

class DescriptorSource : public frames::ByteSource {
public:
    explicit DescriptorSource(int fd) : m_fd(fd) {}
    std::size_t read_some(char* buffer, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(m_fd, buffer, size);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "read");
        }
    }

private:
    int m_fd;
};

// Writes every byte; a reader that is gone gives EPIPE, never SIGPIPE.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// ---- routines ----

struct Routines {
    core::Mutex mutex;
    std::map<std::string, ParseRoutine, std::less<>> parse GUARDED_BY(mutex);
    std::map<std::string, DrawRoutine, std::less<>> draw GUARDED_BY(mutex);
    // Reading routines that write their whole "result" frame themselves;
    // one registered under the same name in `parse` takes its place.
    std::map<std::string, FramedParseRoutine, std::less<>> framed_parse GUARDED_BY(mutex);
};

Routines& routines() {
    static Routines* r = new Routines;  // never destroyed: used until exit
    return *r;
}

// ---- children still running when the parent exits ----

struct LiveChildren {
    core::Mutex mutex;
    std::map<int, std::filesystem::path> folders GUARDED_BY(mutex);  // each one's scratch
};

LiveChildren& live_children() {
    static LiveChildren* live = new LiveChildren;  // never destroyed: read at exit
    return *live;
}

// Removes `folder` and what it holds, if it names one; never fails.
void remove_folder(const std::filesystem::path& folder) noexcept {
    std::error_code ignored;
    if (!folder.empty())
        std::filesystem::remove_all(folder, ignored);
}

// Runs at an orderly exit and at a quick one: no worker outlives the
// program, even one busy with a job on a thread that never got to close it.
// The child would end by itself on the pipe's end only when idle.
void kill_live_children() {
    LiveChildren& live = live_children();
    core::MutexLock lock(live.mutex);
    for (const auto& [pid, folder] : live.folders) {
        if (::kill(-pid, SIGKILL) != 0)
            ::kill(pid, SIGKILL);
        remove_folder(folder);  // killed, it writes nothing more there
    }
}

void remember_child(int pid, const std::filesystem::path& folder) {
    static std::once_flag once;
    // A process ended at once (std::quick_exit: a window with a job still
    // running, a Ctrl+C past its grace) ends its workers too.
    std::call_once(once, [] {
        std::atexit(kill_live_children);
        std::at_quick_exit(kill_live_children);
    });
    LiveChildren& live = live_children();
    core::MutexLock lock(live.mutex);
    live.folders.insert_or_assign(pid, folder);
}

void forget_child(int pid) {
    LiveChildren& live = live_children();
    core::MutexLock lock(live.mutex);
    live.folders.erase(pid);
}

void kill_group(int pid) {
    if (::kill(-pid, SIGKILL) != 0)
        ::kill(pid, SIGKILL);
}

std::chrono::milliseconds to_ms(double seconds) {
    if (!(seconds > 0))
        return std::chrono::milliseconds(0);
    const double ms = std::ceil(seconds * 1000.0);
    if (ms > static_cast<double>(INT_MAX))
        return std::chrono::milliseconds(INT_MAX);
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// ---- the watchdog ----

// A timer on a thread of its own that kills the child when a read outlasts
// its time. It only kills and raises its flag: the pipe belongs to the
// asking thread, which learns from the flag that the watchdog fired.
class Watchdog {
public:
    Watchdog() = default;
    ~Watchdog() {
        {
            core::MutexLock lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(std::chrono::milliseconds limit, int pid) {
        core::MutexLock lock(m_mutex);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_deadline = Clock::now() + limit;
        m_pid = pid;
        m_fired = false;
        // A thread asleep until an earlier time finds the later deadline
        // when it wakes: waking it for every message of a job would cost
        // two switches each.
        if (*m_deadline < m_wakes_at)
            m_wake.notify_all();
    }

    // Cancels the timer; true when it fired.
    bool disarm() {
        core::MutexLock lock(m_mutex);
        m_deadline.reset();
        return m_fired;
    }

private:
    void run() {
        core::keychain::set_thread_name("corvane-watchdog");
        core::MutexLock lock(m_mutex);
        while (!m_stop) {
            if (!m_deadline) {
                m_wakes_at = Clock::time_point::max();
                lock.wait(m_wake);
                continue;
            }
            if (Clock::now() >= *m_deadline) {
                kill_group(m_pid);
                m_fired = true;
                m_deadline.reset();
                continue;
            }
            m_wakes_at = *m_deadline;
            lock.wait_until(m_wake, m_wakes_at);
        }
    }

    core::Mutex m_mutex;  // guards every field below but the thread
    std::condition_variable m_wake;
    std::optional<Clock::time_point> m_deadline GUARDED_BY(m_mutex);
    int m_pid GUARDED_BY(m_mutex) = -1;
    bool m_fired GUARDED_BY(m_mutex) = false;
    // When the thread's latest wait ends by itself.
    Clock::time_point m_wakes_at GUARDED_BY(m_mutex) = Clock::time_point::max();
    bool m_stop GUARDED_BY(m_mutex) = false;
    std::thread m_thread;
};

std::string started_failure(int code) {
    return fmt::format("The parser could not be started (exit code {}).", code);
}

bool in_words(const Json& value, const std::vector<std::string_view>& words) {
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(words.begin(), words.end(), text) != words.end();
}

bool none_or_text(const Json* value) {
    return value == nullptr || value->is_null() || value->is_string();
}

// None for an absent or null value; a refusal (false) for anything but an
// int-sized integer.
bool optional_int(const Json* value, std::optional<int>& out) {
    out.reset();
    if (value == nullptr || value->is_null())
        return true;
    const std::optional<int64_t> number = frames::whole_number(*value);
    if (!number || *number < INT_MIN || *number > INT_MAX)
        return false;
    out = static_cast<int>(*number);
    return true;
}

const Json* find_key(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The name of an exception's kind, without its namespaces.
std::string kind_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    if (auto colons = name.rfind("::"); colons != std::string::npos)
        name = name.substr(colons + 2);
    return name;
}

// Passwords travel in requests: the child scrubs them from anything it
// sends back, whatever a routine's failure says.
void register_request_secrets(const Json& request) {
    if (!request.is_object() || !request.contains("passwords"))
        return;
    const Json& passwords = request.at("passwords");
    if (!passwords.is_array())
        return;
    for (const Json& item : passwords) {
        if (item.is_string())
            core::logging::register_secret(item.get_ref<const std::string&>());
    }
}

// Why a job got no answer: `code` for the kind of failure, the outcome's
// sentence as the context.
core::Error failed(std::errc code, std::string sentence) {
    return core::Error{std::make_error_code(code), std::move(sentence)};
}

core::Error bad_reply() {
    return failed(std::errc::bad_message, std::string(BAD_REPLY));
}

core::Error not_started(std::error_code why) {
    return core::Error{why, "The parser could not be started: " + why.message()};
}

bool timed_out(const Answer& answer) {
    return !answer && answer.error().code == std::errc::timed_out;
}

}  // namespace

// ---- WorkerConnection ----

WorkerConnection::WorkerConnection(core::FileDescriptor fd) : m_fd(std::move(fd)) {}

void WorkerConnection::send(const Json& message) {
    send_all(m_fd.get(), frames::encode(message));
}

void WorkerConnection::send_raw(std::string_view bytes) {
    send_all(m_fd.get(), bytes);
}

frames::Frame WorkerConnection::receive() {
    DescriptorSource source(m_fd.get());
    return frames::read_frame(source);
}

// ---- checks and texts ----

std::string timeout_sentence(std::string_view kind, double page_timeout) {
    const long seconds = std::lround(page_timeout);
    if (kind == "draw")
        return fmt::format("Drawing stopped: the page was not finished within {} seconds.",
                           seconds);
    return fmt::format("Reading stopped: no page was finished within {} seconds.", seconds);
}

std::string child_error_text(std::string_view text) {
    // Scrubbed before cutting, so no secret is left half-shown at the cut.
    std::string scrubbed = core::logging::redact(core::text::make_valid_utf8(text));
    if (core::text::length(scrubbed) > MAX_ERROR_CHARS)
        return core::text::cut(scrubbed, MAX_ERROR_CHARS);
    return scrubbed;
}

ParseOutcome checked_parse(const ParseRequest& request, const Json& reply) {
    ParseOutcome refused;
    refused.status = std::string(STATUS_PARSE_FAILED);
    refused.error = std::string(BAD_REPLY);
    if (!reply.is_object())
        return refused;
    for (const auto& [key, _] : reply.items()) {
        if (key != "status" && key != "document" && key != "page_count" && key != "error" &&
            key != "password_index")
            return refused;
    }
    const Json* status = find_key(reply, "status");
    if (status == nullptr || !in_words(*status, PARSE_STATUSES))
        return refused;
    const Json* error = find_key(reply, "error");
    ParseOutcome outcome;
    if (!none_or_text(error) || !optional_int(find_key(reply, "page_count"), outcome.page_count) ||
        !optional_int(find_key(reply, "password_index"), outcome.password_index))
        return refused;
    if (outcome.password_index &&
        (*outcome.password_index < 0 ||
         static_cast<std::size_t>(*outcome.password_index) >= request.passwords.size()))
        return refused;
    if (const Json* document = find_key(reply, "document");
        document != nullptr && !document->is_null()) {
        if (!document->is_object())
            return refused;
        // Limits the reading itself would cut silently are checked on the
        // object as sent: a child that breaks them is not to be trusted.
        if (const Json* pages = find_key(*document, "pages");
            pages != nullptr && pages->is_array()) {
            for (const Json& page : *pages) {
                if (!page.is_object())
                    return refused;
                const Json* covered = find_key(page, "covered");
                const Json* shown = find_key(page, "shown_words");
                if ((covered != nullptr && covered->is_array() && covered->size() > MAX_COVERED) ||
                    (shown != nullptr && shown->is_array() && shown->size() > MAX_SHOWN_WORDS))
                    return refused;
            }
        }
        try {
            outcome.document = ParsedDocument::from_dict(*document);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            return refused;
        }
        if (outcome.document->sha256 != request.sha256)
            return refused;
    }
    outcome.status = status->get<std::string>();
    if (error != nullptr && error->is_string())
        outcome.error = child_error_text(error->get_ref<const std::string&>());
    return outcome;
}

DrawOutcome checked_draw(const Json& reply) {
    DrawOutcome refused{std::string(DRAW_FAILED), std::string(BAD_REPLY)};
    if (!reply.is_object())
        return refused;
    DrawOutcome outcome;
    if (const Json* png = find_key(reply, "png"); png != nullptr && !png->is_null()) {
        if (!png->is_string())
            return refused;
        const auto& text = png->get_ref<const std::string&>();
        // Padding is required, and the length is checked before decoding.
        if (text.size() % 4 != 0 || text.size() / 4 * 3 > MAX_PICTURE_BYTES + 2)
            return refused;
        std::optional<std::string> bytes = core::base64::decode(text);
        if (!bytes || bytes->size() > MAX_PICTURE_BYTES)
            return refused;
        outcome.png = std::move(*bytes);
    }
    for (const auto& [key, _] : reply.items()) {
        if (key != "status" && key != "png" && key != "page_count" && key != "error")
            return refused;
    }
    const Json* status = find_key(reply, "status");
    if (status == nullptr || !in_words(*status, DRAW_STATUSES))
        return refused;
    const Json* error = find_key(reply, "error");
    if (!none_or_text(error) || !optional_int(find_key(reply, "page_count"), outcome.page_count))
        return refused;
    outcome.status = status->get<std::string>();
    if (error != nullptr && error->is_string())
        outcome.error = child_error_text(error->get_ref<const std::string&>());
    return outcome;
}

// ---- ParserWorker ----

namespace {

// The child's own temporary folder, which it removes when it ends in
// order: its parent, killed, cannot.
constexpr const char* SCRATCH_VARIABLE = "CORVANE_WORKER_FOLDER";

// The variable a program's temporary folder is read from.
#ifdef _WIN32
constexpr const char* TEMP_FOLDER_VARIABLE = "TMP";
#else
constexpr const char* TEMP_FOLDER_VARIABLE = "TMPDIR";
#endif

// A new owner-only folder in the temporary folder, or none when one cannot
// be made.
std::filesystem::path make_scratch() noexcept {
    try {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-worker-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            return pattern;
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace

struct ParserWorker::Impl {
    Impl(WorkerLimits limits, std::string target, std::string draw_target)
        : limits(limits), target(std::move(target)), draw_target(std::move(draw_target)) {}
    ~Impl() { close(); }

    WorkerLimits limits;
    std::string target;
    std::string draw_target;
    std::optional<core::Child> child;
    core::FileDescriptor pipe;
    std::optional<bool> memory_limited;
    Watchdog watchdog;
    // The child's temporary folder (its TMPDIR), removed once the child has
    // ended: a child killed in the middle of OCR cannot remove the page
    // picture it handed Tesseract.
    std::filesystem::path scratch;

    // What one wait for a message gave.
    struct Message {
        bool timed_out = false;
        frames::Frame frame;
        std::optional<ParseOutcome> outcome;  // a reply the direct reader took
    };

    // Reads a parse reply straight into its outcome, or gives none to have
    // the frame read as a message: another message, an unreadable frame or
    // a refused reply, which those steps tell apart.
    using DirectRead = std::function<std::optional<ParseOutcome>(const std::string& body)>;

    // Waits up to `limit` for a message to arrive, then reads it under the
    // watchdog. A wait that ends because the pipe closed goes on to the
    // read, which then fails.
    Message receive(std::chrono::milliseconds limit, const DirectRead* direct = nullptr) {
        Message out;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            pollfd fd{pipe.get(), POLLIN, 0};
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
            int ready = ::poll(&fd, 1, timeout);
            if (ready > 0)
                break;
            if (ready == 0) {
                out.timed_out = true;
                return out;
            }
            if (errno != EINTR)
                break;  // the read below reports the broken pipe
        }
        watchdog.arm(limit, child->pid());
        DescriptorSource source(pipe.get());
        if (std::optional<std::string> body = frames::read_body(source)) {
            if (direct != nullptr)
                out.outcome = (*direct)(*body);
            if (!out.outcome)
                out.frame = frames::decode_body(*body);
        }
        out.timed_out = watchdog.disarm();
        return out;
    }

    // Forgets the child and closes the pipe; kills the child (its whole
    // process group) when it is still alive and waits up to the grace time.
    // Gives the number the exit-code sentences show.
    int kill_child() noexcept {
        pipe.reset();
        if (!child)
            return -1;
        core::Child c = std::move(*child);
        child.reset();
        const int pid = c.pid();
        std::optional<core::ExitStatus> status = c.poll();
        bool killed = false;
        if (!status) {
            kill_group(pid);
            killed = true;
            status = c.wait(to_ms(limits.shutdown_grace));
        }
        return settle(std::move(c), status, killed, std::exchange(scratch, {}));
    }

    // The exit number of an ended child; one that has not ended is left to
    // a thread that waits for it, so no caller ever blocks on it.
    static int settle(core::Child c, std::optional<core::ExitStatus> status, bool killed,
                      const std::filesystem::path& scratch) {
        const int pid = c.pid();
        if (!status) {
            try {
                std::thread([c = std::move(c), pid, scratch]() mutable {
                    c.kill();
                    forget_child(pid);
                    remove_folder(scratch);
                }).detach();
            } catch (...) {
                // No thread to spare: the child is reaped when its
                // handle is dropped here.
                c.kill();
                remove_folder(scratch);
            }
            return -SIGKILL;
        }
        forget_child(pid);
        remove_folder(scratch);
        if (status->exited)
            return status->code;
        if (status->signal != 0)
            return -status->signal;
        return killed ? -SIGKILL : -1;
    }

    std::optional<core::Error> start() {
        if (child && pipe && !child->poll())
            return std::nullopt;
        kill_child();

        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return not_started(std::error_code(errno, std::generic_category()));
        }
        core::FileDescriptor parent_end(ends[0]);
        core::FileDescriptor child_end(ends[1]);
        constexpr int CHILD_FD = 3;
        core::SpawnOptions options;
        try {
            options.argv = {core::self_executable().string(),
                            std::string(WORKER_MARKER),
                            std::to_string(CHILD_FD),
                            target,
                            draw_target,
                            std::to_string(limits.memory_mb)};
        } catch (const std::filesystem::filesystem_error& e) {
            return not_started(e.code());
        }
        options.pass_fds[CHILD_FD] = child_end.get();
        options.own_process_group = true;
        options.discard_stdin = true;
        options.discard_stdout = true;
        // Without a folder of its own the child uses the usual one, as before.
        scratch = make_scratch();
        if (!scratch.empty())
            options.env[TEMP_FOLDER_VARIABLE] = scratch.string();
        // Never a value from this program's own surroundings.
        options.env[SCRATCH_VARIABLE] =
            scratch.empty() ? std::nullopt : std::optional<std::string>(scratch.string());
        try {
            child.emplace(options);
        } catch (const std::system_error& e) {
            remove_folder(std::exchange(scratch, {}));
            return not_started(e.code());
        }
        remember_child(child->pid(), scratch);
        // Ours goes at once, so the child's death ends any read here.
        child_end.reset();
        pipe = std::move(parent_end);

        Message ready = receive(to_ms(STARTUP_SECONDS));
        const Json& m = ready.frame.message;
        if (ready.timed_out || ready.frame.kind != frames::Received::message || !m.is_array() ||
            m.size() != 2 || m[0] != "ready" || !m[1].is_object()) {
            return failed(std::errc::protocol_error, started_failure(kill_child()));
        }
        const Json* limited = find_key(m[1], "memory_limited");
        memory_limited = limited != nullptr && limited->is_boolean() && limited->get<bool>();
        if (!*memory_limited)
            log().info("The parser's memory ceiling is not enforced on this system");
        return std::nullopt;
    }

    // A parse job sent ahead: its request, and the answer already known
    // when it could not be sent.
    struct Ahead {
        Json request;
        std::optional<Answer> failure;
    };
    std::optional<Ahead> ahead;

    // A job sent ahead that nobody asked for: its reply would be taken for
    // the next job's, so it goes with its child.
    void drop_ahead() noexcept {
        if (!ahead)
            return;
        const bool sent = !ahead->failure;
        ahead.reset();
        if (sent)
            kill_child();
    }

    // Starts a child when none runs and sends the job; the failure's answer
    // when either cannot be done.
    std::optional<Answer> send(std::string_view kind, const Json& request) {
        if (std::optional<core::Error> failure = start())
            return Answer(std::move(*failure));
        try {
            send_all(pipe.get(), frames::encode(Json::array({kind, request})));
        } catch (const std::exception&) {
            return Answer(failed(
                std::errc::broken_pipe,
                fmt::format("The parser could not be reached (exit code {}).", kill_child())));
        }
        return std::nullopt;
    }

    // `direct`, when given, may take a reply in place of the tree reading
    // and its check; what it took is left in `taken`.
    Answer ask(std::string_view kind, const Json& request, int allowance,
               const DirectRead* direct = nullptr, std::optional<ParseOutcome>* taken = nullptr) {
        if (ahead && kind == "parse" && ahead->request == request) {
            std::optional<Answer> failure = std::move(ahead->failure);
            ahead.reset();
            if (failure)
                return std::move(*failure);
        } else {
            drop_ahead();
            if (std::optional<Answer> failure = send(kind, request))
                return std::move(*failure);
        }
        return await(kind, allowance, direct, taken);
    }

    // Follows a sent job's progress to its answer.
    Answer await(std::string_view kind, int allowance, const DirectRead* direct,
                 std::optional<ParseOutcome>* taken) {
        int64_t reported = 0;
        const std::chrono::milliseconds limit = to_ms(limits.page_timeout);
        for (;;) {
            Message received = receive(limit, direct);
            if (received.timed_out) {
                kill_child();
                return failed(std::errc::timed_out, timeout_sentence(kind, limits.page_timeout));
            }
            if (received.outcome) {
                *taken = std::move(received.outcome);
                return Json(nullptr);
            }
            if (received.frame.kind == frames::Received::unreadable) {
                kill_child();
                return bad_reply();
            }
            if (received.frame.kind == frames::Received::pipe_failed) {
                return failed(
                    std::errc::broken_pipe,
                    fmt::format("The parser stopped unexpectedly (exit code {}).", kill_child()));
            }
            Json& message = received.frame.message;
            if (!message.is_array() || message.size() != 2 || !message[0].is_string()) {
                kill_child();
                return bad_reply();
            }
            const auto& name = message[0].get_ref<const std::string&>();
            if (name == "progress") {
                std::optional<int64_t> page = frames::whole_number(message[1]);
                if (!page || *page <= reported || *page > allowance) {
                    kill_child();
                    return bad_reply();
                }
                reported = *page;
                continue;
            }
            if (name == "result") {
                if (!message[1].is_object()) {
                    kill_child();
                    return bad_reply();
                }
                return std::move(message[1]);
            }
            kill_child();
            const Json& said = message[1];
            return failed(
                std::errc::io_error,
                child_error_text(said.is_string()
                                     ? said.get_ref<const std::string&>()
                                     : said.dump(-1, ' ', false, Json::error_handler_t::replace)));
        }
    }

    void close() noexcept {
        ahead.reset();
        if (!child) {
            pipe.reset();
            return;
        }
        core::Child c = std::move(*child);
        child.reset();
        if (pipe) {
            try {
                send_all(pipe.get(), frames::encode(Json(nullptr)));
            } catch (...) {
                // A child that cannot hear the stop message is killed below.
            }
            pipe.reset();
        }
        std::optional<core::ExitStatus> status = c.wait(to_ms(limits.shutdown_grace));
        bool killed = false;
        if (!status) {
            kill_group(c.pid());
            killed = true;
            status = c.wait(to_ms(limits.shutdown_grace));
        }
        settle(std::move(c), status, killed, std::exchange(scratch, {}));
    }
};

ParserWorker::ParserWorker(WorkerLimits limits, std::string target, std::string draw_target)
    : m_impl(std::make_unique<Impl>(limits, std::move(target), std::move(draw_target))) {}

ParserWorker::~ParserWorker() = default;
ParserWorker::ParserWorker(ParserWorker&&) noexcept = default;
ParserWorker& ParserWorker::operator=(ParserWorker&&) noexcept = default;

Answer ParserWorker::ask(std::string_view kind, const Json& request, int page_allowance) {
    return m_impl->ask(kind, request, page_allowance);
}

ParseOutcome ParserWorker::parse(const ParseRequest& request) {
    const Impl::DirectRead direct = [&request](const std::string& body) {
        return reply_codec::decode_parse_result(request, body, body.capacity());
    };
    std::optional<ParseOutcome> taken;
    Answer answer = m_impl->ask("parse", request.to_dict(), request.max_pages, &direct, &taken);
    if (taken)
        return std::move(*taken);
    if (!answer) {
        ParseOutcome outcome;
        outcome.status = std::string(timed_out(answer) ? STATUS_TIMED_OUT : STATUS_PARSE_FAILED);
        outcome.error = answer.error().context;
        return outcome;
    }
    // A "result" the reply reader refused: the child is kept, as its other
    // replies may well be sound.
    ParseOutcome refused;
    refused.status = std::string(STATUS_PARSE_FAILED);
    refused.error = std::string(BAD_REPLY);
    return refused;
}

void ParserWorker::send_parse(const ParseRequest& request) {
    if (!request.passwords.empty())
        return;
    m_impl->drop_ahead();
    Json dict = request.to_dict();
    std::optional<Answer> failure = m_impl->send("parse", dict);
    m_impl->ahead = Impl::Ahead{std::move(dict), std::move(failure)};
}

DrawOutcome ParserWorker::draw(const DrawRequest& request) {
    Answer answer = m_impl->ask("draw", request.to_dict(), 0);
    if (!answer) {
        return DrawOutcome(std::string(timed_out(answer) ? DRAW_TIMED_OUT : DRAW_FAILED),
                           answer.error().context);
    }
    return checked_draw(*answer);
}

void ParserWorker::close() noexcept {
    if (m_impl)
        m_impl->close();
}

const WorkerLimits& ParserWorker::limits() const {
    return m_impl->limits;
}

std::optional<bool> ParserWorker::memory_limited() const {
    return m_impl->memory_limited;
}

std::optional<int> ParserWorker::child_pid() const {
    if (!m_impl->child)
        return std::nullopt;
    return m_impl->child->pid();
}

ParserWorker worker_for(const core::AppConfig& config) {
    return ParserWorker(
        WorkerLimits(config.limits.parse_timeout_seconds, config.limits.parse_memory_mb));
}

// ---- the child ----

void register_parse_routine(std::string name, ParseRoutine routine) {
    Routines& r = routines();
    core::MutexLock lock(r.mutex);
    r.framed_parse.erase(name);
    r.parse.insert_or_assign(std::move(name), std::move(routine));
}

void register_framed_parse_routine(std::string name, FramedParseRoutine routine) {
    Routines& r = routines();
    core::MutexLock lock(r.mutex);
    r.parse.erase(name);
    r.framed_parse.insert_or_assign(std::move(name), std::move(routine));
}

void register_draw_routine(std::string name, DrawRoutine routine) {
    Routines& r = routines();
    core::MutexLock lock(r.mutex);
    r.draw.insert_or_assign(std::move(name), std::move(routine));
}

namespace {

constexpr int EXIT_UNKNOWN_ROUTINE = 3;
constexpr int CHILD_MMAP_THRESHOLD = 8 << 20;
constexpr int CHILD_TRIM_THRESHOLD = 32 << 20;
constexpr int EXIT_BAD_ARGUMENTS = 2;

// The routines every worker has: the page reader and the page drawer.
void add_builtin_routines() {
    register_framed_parse_routine(
        std::string(DEFAULT_PARSE_TARGET),
        [](const Json& request, const std::function<void(int)>& progress, WorkerConnection&) {
            // One for the worker's life: its thread is started once.
            static reply_codec::PageEncoder encoder;
            return encoder.reply(
                parse_pdf(ParseRequest::from_dict(request), progress, nullptr, &encoder));
        });
    register_draw_routine(std::string(DEFAULT_DRAW_TARGET),
                          [](const Json& request, WorkerConnection&) {
                              return draw_page(DrawRequest::from_dict(request)).to_dict();
                          });
}

void register_builtin_routines() {
    static std::once_flag once;
    std::call_once(once, [] { add_builtin_routines(); });
}

}  // namespace

int serve(core::FileDescriptor connection_fd, const std::string& target, int memory_mb,
          const std::string& draw_target) {
    // Leads a process group of its own, so one kill ends what it starts.
    ::setsid();
    ::prctl(PR_SET_NAME, "corvane-parser", 0, 0, 0);
    core::logging::shutdown();
    core::logging::set_logger_level(core::logging::LOGGER_NAME,
                                    static_cast<core::logging::Level>(INT_MAX));
    // Programs the child starts never hold the pipe open.
    ::fcntl(connection_fd.get(), F_SETFD, FD_CLOEXEC);
    WorkerConnection connection(std::move(connection_fd));
    struct KeepOpen {
        WorkerConnection& connection;
        ~KeepOpen() { connection.keep_open_until_exit(); }
    } keep_open{connection};
    struct RemoveFolder {
        std::filesystem::path folder;
        ~RemoveFolder() { remove_folder(folder); }
    } own_folder{[] {
        const char* given = std::getenv(SCRATCH_VARIABLE);
        return given ? std::filesystem::path(given) : std::filesystem::path();
    }()};

    // The heap a job freed stays for the next: left to itself, malloc hands
    // it back to the system after every job and each job faults it all in
    // again, a sixth of a short reading's time.
    ::mallopt(M_MMAP_THRESHOLD, CHILD_MMAP_THRESHOLD);
    ::mallopt(M_TRIM_THRESHOLD, CHILD_TRIM_THRESHOLD);
    // A reading's helper threads (a picture's OCR, the reply's pages) share
    // that one heap: a heap of their own would each reserve 64 MB of the
    // address space the memory ceiling counts.
    ::mallopt(M_ARENA_MAX, 1);
    const bool limited =
        memory_mb > 0 && apply_memory_ceiling(static_cast<uint64_t>(memory_mb) * 1048576u);

    register_builtin_routines();
    ParseRoutine parse;
    FramedParseRoutine framed_parse;
    DrawRoutine draw;
    {
        Routines& r = routines();
        core::MutexLock lock(r.mutex);
        auto p = r.parse.find(target);
        auto f = r.framed_parse.find(target);
        auto d = r.draw.find(draw_target);
        if ((p == r.parse.end() && f == r.framed_parse.end()) || d == r.draw.end())
            return EXIT_UNKNOWN_ROUTINE;
        if (p != r.parse.end())
            parse = p->second;
        else
            framed_parse = f->second;
        draw = d->second;
    }

    try {
        connection.send(Json::array({"ready", Json{{"memory_limited", limited}}}));
    } catch (const std::exception&) {
        return 1;
    }
    for (;;) {
        frames::Frame frame = connection.receive();
        if (frame.kind != frames::Received::message)
            return 0;
        const Json& message = frame.message;
        if (!message.is_array() || message.size() != 2)
            return 0;
        const std::string kind = message[0].is_string() ? message[0].get<std::string>() : "";
        const Json& request = message[1];
        register_request_secrets(request);
        std::string failure;
        try {
            Json outcome;
            if (kind == "draw") {
                outcome = draw(request, connection);
            } else if (framed_parse) {
                connection.send_raw(framed_parse(
                    request,
                    [&](int page) {
                        connection.send(Json::array({"progress", page}));
                    },
                    connection));
                continue;
            } else {
                outcome = parse(
                    request,
                    [&](int page) {
                        connection.send(Json::array({"progress", page}));
                    },
                    connection);
            }
            // Built by moving: an initialiser list would copy the reading.
            Json reply = Json::array();
            reply.push_back("result");
            reply.push_back(std::move(outcome));
            connection.send(reply);
            continue;
        } catch (const std::bad_alloc&) {
            failure = std::string(MEMORY_EXHAUSTED);
        } catch (const std::exception& e) {
            failure = "The parser failed: " + kind_name(e) + ": " + e.what();
        } catch (...) {
            failure = "The parser failed: unknown: ";
        }
        try {
            connection.send(Json::array({"error", core::logging::redact(failure)}));
        } catch (...) {
            return 1;
        }
    }
}

bool serve_if_worker(int argc, char** argv, int& exit_code) {
    if (argc < 2 || argv[1] == nullptr || argv[1] != WORKER_MARKER)
        return false;
    if (argc != 6) {
        exit_code = EXIT_BAD_ARGUMENTS;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(argv[2], &end, 10);
    const bool fd_ok = errno == 0 && end != argv[2] && *end == '\0' && fd >= 0 && fd < INT_MAX;
    errno = 0;
    const long memory = std::strtol(argv[5], &end, 10);
    const bool memory_ok =
        errno == 0 && end != argv[5] && *end == '\0' && memory >= 0 && memory <= INT_MAX;
    if (!fd_ok || !memory_ok) {
        exit_code = EXIT_BAD_ARGUMENTS;
        return true;
    }
    exit_code = serve(core::FileDescriptor(static_cast<int>(fd)), argv[3], static_cast<int>(memory),
                      argv[4]);
    return true;
}

}  // namespace corvane::parser
