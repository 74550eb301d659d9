#include "support/log_capture.hpp"

namespace corvane::test {

using core::logging::Level;
using core::logging::Record;
using core::logging::RedactingFormatter;

class LogCapture::Sink : public core::logging::Handler {
public:
    explicit Sink(Level level) : Handler(level) {}
    void emit(const Record& record) override {
        std::lock_guard lock(m_mutex);
        m_records.push_back(record);
    }
    std::vector<Record> records() const {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    mutable std::mutex m_mutex;  // guards m_records
    std::vector<Record> m_records;
};

LogCapture::LogCapture(Level level) : m_sink(std::make_shared<Sink>(level)) {
    core::logging::add_handler(m_sink);
}

LogCapture::~LogCapture() {
    core::logging::remove_handler(m_sink);
}

std::vector<Record> LogCapture::records() const {
    return m_sink->records();
}

std::vector<std::string> LogCapture::lines() const {
    const RedactingFormatter formatter(RedactingFormatter::Form::console);
    std::vector<std::string> out;
    for (const auto& record : m_sink->records())
        out.push_back(formatter.format(record));
    return out;
}

}  // namespace corvane::test
