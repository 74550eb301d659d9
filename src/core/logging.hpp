#pragma once
// The program's logger with secret scrubbing. One rotating log file per
// data folder and, for the console program, standard error. Every line
// passes through redact() before it is written anywhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::core::logging {

inline constexpr const char* LOGGER_NAME = "corvane";
inline constexpr const char* LOG_FILE_NAME = "corvane.log";
inline constexpr const char* REDACTED = "[redacted]";
inline constexpr std::size_t MIN_SECRET_LENGTH = 6;  // code points
inline constexpr std::uint64_t LOG_FILE_BYTES = 1000000;
inline constexpr int LOG_FILE_BACKUPS = 5;

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// Remembers a secret for the life of the process (ignored when none, empty
// or shorter than MIN_SECRET_LENGTH). Thread-safe.
void register_secret(std::optional<std::string_view> value);
// `text` with every remembered secret replaced by REDACTED, longest first.
std::string redact(std::string_view text);

// Sets up the file handler in `logs_dir` (and standard error when
// `console`); returns the log file's path. Configuring again replaces the
// earlier handlers. Throws std::system_error when the folder or file
// cannot be made or opened.
std::filesystem::path configure(const std::filesystem::path& logs_dir, bool verbose = false,
                                bool console = true);
// Removes and closes the handlers configure() added.
void shutdown();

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
    // and type stand in for a traceback).
    void exception(std::string_view message, const std::exception& e) const;

private:
    template <typename... Args>
    void emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
        if (enabled(level)) log(level, fmt::format(f, std::forward<Args>(args)...));
    }
    std::string m_name;
};

// A logger under the program's own: logger("fetcher.fetch") is
// "corvane.fetcher.fetch".
Logger logger(std::string_view component);

}  // namespace corvane::core::logging
