#pragma once
// Keeps the records logged while it lives, for tests that check what was
// logged (or that a secret never was). Installed at construction, removed
// at destruction; configure() and shutdown() leave it alone.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.hpp"

namespace corvane::test {

class LogCapture {
public:
    explicit LogCapture(core::logging::Level level = core::logging::Level::debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<core::logging::Record> records() const;
    // Each record in the console's form ("WARNING: message"), scrubbed as
    // every handler's lines are.
    std::vector<std::string> lines() const;

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
};

}  // namespace corvane::test
