#pragma once
// What the log has already shown on standard error during a piece of work.
// A problem the fetcher or the folder import meets is logged (the console
// shows warnings and errors) and also comes back to the command as a line
// of its report; the command prints such a line only when the log has not
// just shown it, so each sentence reaches the person once.

#include <memory>
#include <string_view>

namespace corvane::cli {

class ShownByLog {
public:
    // Starts remembering the first line of every record at warning level
    // and above, from any thread, until destroyed.
    ShownByLog();
    ~ShownByLog();
    ShownByLog(const ShownByLog&) = delete;
    ShownByLog& operator=(const ShownByLog&) = delete;

    // Whether a record whose first line is `line` was logged meanwhile, or
    // `line` is such a line after the name of what it is about and ": "
    // (a watched folder's name before a file's line).
    bool shown(std::string_view line) const;

private:
    class Recorder;
    std::shared_ptr<Recorder> m_recorder;
};

}  // namespace corvane::cli
