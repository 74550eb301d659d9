#include "core/logging.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace corvane::core::logging {

namespace {

// Longest first, so a secret that contains a shorter one is replaced whole.
struct LongestFirst {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size())
            return a.size() > b.size();
        return a < b;
    }
};

struct Secrets {
    core::Mutex mutex;
    std::set<std::string, LongestFirst> values GUARDED_BY(mutex);
};

Secrets& secrets() {
    // Never destroyed: lines may be logged from other statics' destructors.
    static auto* instance = new Secrets;
    return *instance;
}

struct Registry {
    core::Mutex mutex;
    std::vector<std::shared_ptr<Handler>> configured GUARDED_BY(mutex);
    std::vector<std::shared_ptr<Handler>> others GUARDED_BY(mutex);
    std::map<std::string, Level, std::less<>> logger_levels GUARDED_BY(mutex);
    // The lowest level any handler takes (INT_MAX with none), so a disabled
    // line costs one atomic load.
    std::atomic<int> lowest{INT_MAX};
    // The highest level any logger was given (0 with none): a line at or
    // above it passes every logger's own level without a lookup.
    std::atomic<int> highest_logger_level{0};

    void recompute_lowest() REQUIRES(mutex) {
        int low = INT_MAX;
        for (const auto& h : configured)
            low = std::min(low, static_cast<int>(h->level()));
        for (const auto& h : others)
            low = std::min(low, static_cast<int>(h->level()));
        lowest.store(low);
    }
};

Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string local_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    const std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(since).count());
    auto millis = duration_cast<milliseconds>(since).count() % 1000;
    if (millis < 0)
        millis += 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{},{:03}", buf, millis);
}

std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    std::string type = status == 0 && out ? std::string(out.get()) : std::string(name);
    // std::throw_with_nested wraps the thrown type in a library type of its own.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    if (type.starts_with(wrapper) && type.ends_with('>')) {
        type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
    }
    return type;
}

// Text as it may stand inside one record: a line break of its own (from a
// server's message, say) becomes a continuation, indented so no line of it
// can pass for a record of its own, and any other control character a
// space, so nothing reaches a file or terminal that moves the cursor, sets
// a title or rings.
std::string one_record(std::string_view text) {
    std::u32string cps = text::to_u32(text::make_valid_utf8(text));
    std::u32string out;
    out.reserve(cps.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        bool line_break = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 ||
                          c == 0x2028 || c == 0x2029;
        if (line_break) {
            if (c == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n')
                ++i;
            out += U"\n    ";
        } else {
            out += text::is_control(c) ? U' ' : c;
        }
    }
    return text::from_u32(out);
}

void describe_into(const std::exception& e, std::string& out) {
    out += demangled(typeid(e).name());
    out += ": ";
    out += one_record(e.what());
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        out += "\nCaused by ";
        describe_into(inner, out);
    } catch (...) {
        out += "\nCaused by an exception of unknown type";
    }
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An exclusive flock held for one write.
class FlockGuard {
public:
    explicit FlockGuard(int fd) : m_fd(fd) {
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR)
                throw_errno("flock");
        }
    }
    ~FlockGuard() { ::flock(m_fd, LOCK_UN); }
    FlockGuard(const FlockGuard&) = delete;
    FlockGuard& operator=(const FlockGuard&) = delete;

private:
    int m_fd;
};

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::warning:
            return "WARNING";
        case Level::error:
            return "ERROR";
        case Level::critical:
            return "CRITICAL";
    }
    return "UNKNOWN";
}

void register_secret(std::optional<std::string_view> value) {
    if (!value || code_points(*value) < MIN_SECRET_LENGTH)
        return;
    // A secret sent in a URL or a form travels percent-encoded; a log line
    // or error quoting the request must be scrubbed of those forms too.
    std::string url_form = text::percent_encode(*value);
    std::string form_form = text::percent_encode(*value, true);
    auto& s = secrets();
    core::MutexLock lock(s.mutex);
    s.values.emplace(*value);
    s.values.emplace(std::move(url_form));
    s.values.emplace(std::move(form_form));
}

std::string redact(std::string_view text) {
    std::vector<std::string> ordered;
    {
        auto& s = secrets();
        core::MutexLock lock(s.mutex);
        if (s.values.empty())
            return std::string(text);
        ordered.assign(s.values.begin(), s.values.end());
    }
    std::string out(text);
    const std::string_view redacted = REDACTED;
    for (const auto& secret : ordered) {
        std::size_t at = out.find(secret);
        while (at != std::string::npos) {
            out.replace(at, secret.size(), redacted);
            at = out.find(secret, at + redacted.size());
        }
    }
    return out;
}

std::string shown_sentence(const std::exception& e) {
    return redact(e.what());
}

std::string describe_exception(const std::exception& e) {
    std::string out;
    describe_into(e, out);
    return out;
}

std::string RedactingFormatter::format(const Record& record) const {
    std::string text;
    const std::string message = one_record(record.message);
    if (m_form == Form::file) {
        text = fmt::format("{} {} {}: {}", local_time(record.time), level_name(record.level),
                           one_record(record.logger), message);
    } else {
        text = fmt::format("{}: {}", level_name(record.level), message);
    }
    if (record.traceback) {
        text += '\n';
        text += *record.traceback;
    }
    // The log is UTF-8; a stray byte (a file name from elsewhere, say)
    // becomes U+FFFD rather than making the file unreadable as text.
    return text::make_valid_utf8(redact(text));
}

// ---- RotatingFileHandler ----

struct RotatingFileHandler::Files {
    FileDescriptor folder;  // flocked around every write, so processes rotate one at a time
    FileDescriptor file;
    bool reported = false;  // a write failure has been shown once
};

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, Level level,
                                         std::uint64_t max_bytes, int backups)
    : Handler(level),
      m_path(std::move(path)),
      m_max_bytes(max_bytes),
      m_backups(backups),
      m_files(std::make_unique<Files>()) {
    std::filesystem::path folder = m_path.parent_path();
    if (folder.empty())
        folder = ".";
    m_files->folder = FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_files->folder.valid())
        throw_errno("cannot open the log folder " + folder.string());
    m_files->file = FileDescriptor(
        ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_files->file.valid())
        throw_errno("cannot open the log file " + m_path.string());
}

RotatingFileHandler::~RotatingFileHandler() = default;

void RotatingFileHandler::emit(const Record& record) {
    write_line(m_formatter.format(record));
}

void RotatingFileHandler::write_line(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes += '\n';

    core::MutexLock lock(m_mutex);
    Files& f = *m_files;
    auto reopen = [&] {
        f.file.reset();
        f.file = FileDescriptor(
            ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!f.file.valid())
            throw_errno("cannot open " + m_path.string());
    };
    try {
        FlockGuard held(f.folder.get());
        // Another process may have rotated the file since our last line:
        // the path then names a new file (or none yet), and our descriptor
        // an old copy.
        struct stat on_path {};
        struct stat open_one {};
        const bool path_exists = ::stat(m_path.c_str(), &on_path) == 0;
        if (!f.file.valid() || !path_exists || ::fstat(f.file.get(), &open_one) != 0 ||
            !same_file(on_path, open_one)) {
            reopen();
        }
        if (::fstat(f.file.get(), &open_one) != 0)
            throw_errno("fstat " + m_path.string());
        const auto size = static_cast<std::uint64_t>(open_one.st_size);
        // The file is measured in bytes, the new line in characters
        // (newline included).
        if (m_backups > 0 && size > 0 && size + code_points(bytes) >= m_max_bytes) {
            f.file.reset();
            // Oldest first, so each rename replaces a file already moved on.
            for (int i = m_backups - 1; i >= 1; --i) {
                const std::string from = m_path.string() + "." + std::to_string(i);
                const std::string to = m_path.string() + "." + std::to_string(i + 1);
                if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
                    throw_errno("cannot rotate " + from);
                }
            }
            const std::string first = m_path.string() + ".1";
            if (::rename(m_path.c_str(), first.c_str()) != 0 && errno != ENOENT) {
                throw_errno("cannot rotate " + m_path.string());
            }
            reopen();
        }
        try {
            write_all(f.file.get(), bytes);
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "cannot write " + m_path.string());
        }
    } catch (const std::exception& e) {
        // Logging never stops the work that logged; say so once, where
        // someone may see it.
        if (!f.reported) {
            f.reported = true;
            const std::string note = fmt::format("corvane: {} The work goes on without the log.\n",
                                                 redact(plain_failure(e)));
            try {
                write_all(STDERR_FILENO, note);
            } catch (const std::system_error&) {
                // Nowhere left to say it.
            }
        }
    }
}

// ---- ConsoleHandler ----

void ConsoleHandler::emit(const Record& record) {
    std::string line = m_formatter.format(record);
    line += '\n';
    core::MutexLock lock(m_mutex);
    (void)write_all(STDERR_FILENO, line);
}

bool has_standard_error() {
    return ::fcntl(STDERR_FILENO, F_GETFD) != -1;
}

// ---- configuration ----

namespace {

void set_handlers(std::shared_ptr<Handler> file, bool verbose, bool console) {
    std::vector<std::shared_ptr<Handler>> added;
    if (file)
        added.push_back(std::move(file));
    if (console && has_standard_error()) {
        added.push_back(std::make_shared<ConsoleHandler>(verbose ? Level::info : Level::warning));
    }
    set_logger_level(IMAP_LOGGER_NAME, Level::warning);

    auto& r = registry();
    core::MutexLock lock(r.mutex);
    r.configured = std::move(added);
    r.recompute_lowest();
}

}  // namespace

std::filesystem::path configure(const std::filesystem::path& logs_dir, bool verbose, bool console) {
    shutdown();
    std::filesystem::create_directories(logs_dir);
    std::filesystem::path path = logs_dir / LOG_FILE_NAME;
    set_handlers(std::make_shared<RotatingFileHandler>(path, verbose ? Level::debug : Level::info),
                 verbose, console);
    return path;
}

void configure_without_file(bool verbose, bool console) {
    shutdown();
    set_handlers(nullptr, verbose, console);
}

void shutdown() {
    std::vector<std::shared_ptr<Handler>> dropped;
    auto& r = registry();
    {
        core::MutexLock lock(r.mutex);
        dropped.swap(r.configured);
        r.recompute_lowest();
    }
    // Closed here, outside the lock, unless a line being written still
    // holds one; that line finishes first.
}

void add_handler(std::shared_ptr<Handler> handler) {
    if (!handler)
        return;
    auto& r = registry();
    core::MutexLock lock(r.mutex);
    r.others.push_back(std::move(handler));
    r.recompute_lowest();
}

void remove_handler(const std::shared_ptr<Handler>& handler) {
    auto& r = registry();
    core::MutexLock lock(r.mutex);
    std::erase(r.others, handler);
    r.recompute_lowest();
}

void set_logger_level(std::string_view name, Level level) {
    auto& r = registry();
    core::MutexLock lock(r.mutex);
    r.logger_levels.insert_or_assign(std::string(name), level);
    int highest = 0;
    for (const auto& [_, l] : r.logger_levels)
        highest = std::max(highest, static_cast<int>(l));
    r.highest_logger_level.store(highest);
}

// ---- Logger ----

bool Logger::enabled(Level level) const {
    auto& r = registry();
    if (static_cast<int>(level) < r.lowest.load())
        return false;
    if (static_cast<int>(level) >= r.highest_logger_level.load())
        return true;
    // The most specific logger with a level of its own decides, as
    // "corvane.connectors.imap" does for "corvane.connectors.imap.wire".
    core::MutexLock lock(r.mutex);
    std::string_view name = m_name;
    while (!name.empty()) {
        if (auto it = r.logger_levels.find(name); it != r.logger_levels.end()) {
            return level >= it->second;
        }
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos)
            break;
        name = name.substr(0, dot);
    }
    return true;
}

namespace {

void dispatch(const Record& record) {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        auto& r = registry();
        core::MutexLock lock(r.mutex);
        handlers.reserve(r.configured.size() + r.others.size());
        handlers.insert(handlers.end(), r.configured.begin(), r.configured.end());
        handlers.insert(handlers.end(), r.others.begin(), r.others.end());
    }
    for (const auto& h : handlers) {
        if (record.level < h->level())
            continue;
        try {
            h->emit(record);
        } catch (...) {
            // A handler's failure never reaches the code that logged.
        }
    }
}

}  // namespace

void Logger::log(Level level, std::string_view message) const {
    if (!enabled(level))
        return;
    Record record;
    record.level = level;
    record.logger = m_name;
    record.message = std::string(message);
    record.time = std::chrono::system_clock::now();
    dispatch(record);
}

void Logger::exception(std::string_view message, const std::exception& e) const {
    if (!enabled(Level::error))
        return;
    Record record;
    record.level = Level::error;
    record.logger = m_name;
    record.message = std::string(message);
    record.traceback = describe_exception(e);
    record.time = std::chrono::system_clock::now();
    dispatch(record);
}

Logger logger(std::string_view component) {
    if (component.empty())
        return Logger(LOGGER_NAME);
    return Logger(fmt::format("{}.{}", LOGGER_NAME, component));
}

}  // namespace corvane::core::logging
