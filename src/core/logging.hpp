#pragma once
// The program's logger with secret scrubbing. One rotating log file per
// data folder and, for the console program, standard error. Every line
// passes through redact() before it is written anywhere.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/mutex.hpp"

namespace corvane::core::logging {

inline constexpr const char* LOGGER_NAME = "corvane";
inline constexpr const char* LOG_FILE_NAME = "corvane.log";
inline constexpr const char* REDACTED = "[redacted]";
inline constexpr std::size_t MIN_SECRET_LENGTH = 6;  // code points
inline constexpr std::uint64_t LOG_FILE_BYTES = 1000000;
inline constexpr int LOG_FILE_BACKUPS = 5;
// The IMAP client's logger; held at WARNING so no protocol traffic is logged.
inline constexpr const char* IMAP_LOGGER_NAME = "corvane.connectors.imap";

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(Level level);

// Remembers a secret for the life of the process (ignored when none, empty
// or shorter than MIN_SECRET_LENGTH). Thread-safe.
void register_secret(std::optional<std::string_view> value);
// `text` with every remembered secret replaced by REDACTED, longest first.
// Thread-safe; a secret registered while this runs may be missed once.
std::string redact(std::string_view text);

// One logged event, before formatting.
struct Record {
    Level level = Level::info;
    std::string logger;
    std::string message;
    // What stands in for a traceback: the exception's type and text, with
    // any nested exceptions, one per line.
    std::optional<std::string> traceback;
    std::chrono::system_clock::time_point time;
};

// Formats a record and passes the whole text, traceback included, through
// redact(). File lines: "{time} {LEVEL} {logger}: {message}" with local
// time as "YYYY-MM-DD HH:MM:SS,mmm"; console lines: "{LEVEL}: {message}".
// No trailing newline.
class RedactingFormatter {
public:
    enum class Form { file, console };
    explicit RedactingFormatter(Form form) : m_form(form) {}
    std::string format(const Record& record) const;

private:
    Form m_form;
};

// Where formatted lines go. emit() is called from any thread; each
// handler writes whole lines one at a time. A failure to write is the
// handler's own to deal with and never reaches the code that logged.
class Handler {
public:
    explicit Handler(Level level) : m_level(level) {}
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    Level level() const { return m_level; }
    virtual void emit(const Record& record) = 0;

private:
    Level m_level;
};

// Appends file-form lines to `path`, rotating by size: before a line is
// written, when the file is not empty and its size in bytes plus the line's
// length in characters (newline included) would reach `max_bytes`, "{name}.{backups-1}" becomes
// "{name}.{backups}" and so on down to "{name}" becoming "{name}.1".
//
// Several processes (the window program and a command) may write and
// rotate the same file: every write takes an exclusive lock on the file's
// folder, reopens the path when its device and inode no longer match the
// open descriptor (another process rotated it), and reads the size from
// the file itself, so no line is lost or lands in a rotated copy.
//
// Opens (creating, owner-only) at construction; throws std::system_error.
class RotatingFileHandler : public Handler {
public:
    RotatingFileHandler(std::filesystem::path path, Level level,
                        std::uint64_t max_bytes = LOG_FILE_BYTES, int backups = LOG_FILE_BACKUPS);
    ~RotatingFileHandler() override;
    void emit(const Record& record) override;
    // Writes one already formatted line (a newline is added).
    void write_line(std::string_view line);
    const std::filesystem::path& path() const { return m_path; }

private:
    struct Files;  // the open descriptors

    std::filesystem::path m_path;
    std::uint64_t m_max_bytes;
    int m_backups;
    RedactingFormatter m_formatter{RedactingFormatter::Form::file};
    core::Mutex m_mutex;
    std::unique_ptr<Files> m_files GUARDED_BY(m_mutex);
};

// Console-form lines on standard error.
class ConsoleHandler : public Handler {
public:
    explicit ConsoleHandler(Level level) : Handler(level) {}
    void emit(const Record& record) override;

private:
    core::Mutex m_mutex;  // serialises whole lines
    RedactingFormatter m_formatter{RedactingFormatter::Form::console};
};

// True when the process has a standard error stream (descriptor 2 open).
bool has_standard_error();

// Sets up the file handler in `logs_dir` (and standard error when
// `console` and the process has one); returns the log file's path.
// `verbose` lowers both levels one step (file INFO -> DEBUG, console
// WARNING -> INFO). Configuring again replaces the earlier handlers.
// Throws std::system_error when the folder or file cannot be made or opened.
std::filesystem::path configure(const std::filesystem::path& logs_dir, bool verbose = false,
                                bool console = true);
// configure() with no log file: standard error only (when `console` and the
// process has one), at the same levels. For work on a data folder that
// cannot be written, so nothing of it is kept.
void configure_without_file(bool verbose = false, bool console = true);
// Removes and closes the handlers configure() added; others stay.
void shutdown();

// Handlers added by anyone else (tests capturing lines, say). shutdown()
// leaves them; remove them with remove_handler.
void add_handler(std::shared_ptr<Handler> handler);
void remove_handler(const std::shared_ptr<Handler>& handler);

// The lowest level a logger (and every logger under it) passes on;
// DEBUG for every logger unless set. configure() sets IMAP_LOGGER_NAME to
// WARNING.
void set_logger_level(std::string_view name, Level level);

// A named logger ("corvane.fetcher.fetch"). Cheap to copy; thread-safe.
// Lines logged before configure() go nowhere.
class Logger {
public:
    explicit Logger(std::string name) : m_name(std::move(name)) {}
    const std::string& name() const { return m_name; }

    void log(Level level, std::string_view message) const;
    bool enabled(Level level) const;

    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) const {
        emit(Level::debug, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) const {
        emit(Level::info, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) const {
        emit(Level::warning, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) const {
        emit(Level::error, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void critical(fmt::format_string<Args...> f, Args&&... args) const {
        emit(Level::critical, f, std::forward<Args>(args)...);
    }
    // An error with the text of the exception being handled (its what()
    // and type, and those of nested exceptions, stand in for a traceback).
    void exception(std::string_view message, const std::exception& e) const;

private:
    template <typename... Args>
    void emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
        if (enabled(level))
            log(level, fmt::format(f, std::forward<Args>(args)...));
    }
    std::string m_name;
};

// A logger under the program's own: logger("fetcher.fetch") is
// "corvane.fetcher.fetch".
Logger logger(std::string_view component);

// The text that stands in for a traceback of `e`: "{type}: {what}" and one
// such line per nested exception.
std::string describe_exception(const std::exception& e);

// A refusal's sentence as a front end shows it (the console's "Error: "
// line, the window's answers and job errors): scrubbed as the log is, so a
// secret a library or server put in it never reaches a screen.
std::string shown_sentence(const std::exception& e);

}  // namespace corvane::core::logging
