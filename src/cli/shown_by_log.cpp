#include "cli/shown_by_log.hpp"

#include <set>
#include <string>

#include "core/logging.hpp"
#include "core/mutex.hpp"

namespace corvane::cli {

namespace logging = core::logging;

class ShownByLog::Recorder : public logging::Handler {
public:
    Recorder() : logging::Handler(logging::Level::warning) {}

    void emit(const logging::Record& record) override {
        std::string_view message = record.message;
        message = message.substr(0, message.find('\n'));
        core::MutexLock lock(m_mutex);
        m_lines.emplace(message);
    }

    bool has(std::string_view line) {
        core::MutexLock lock(m_mutex);
        for (const std::string& logged : m_lines)
            if (line == logged || (line.size() > logged.size() + 2 && line.ends_with(logged) &&
                                   line.substr(line.size() - logged.size() - 2, 2) == ": "))
                return true;
        return false;
    }

private:
    core::Mutex m_mutex;
    std::set<std::string> m_lines GUARDED_BY(m_mutex);
};

ShownByLog::ShownByLog() : m_recorder(std::make_shared<Recorder>()) {
    logging::add_handler(m_recorder);
}

ShownByLog::~ShownByLog() {
    logging::remove_handler(m_recorder);
}

bool ShownByLog::shown(std::string_view line) const {
    return m_recorder->has(line);
}

}  // namespace corvane::cli
