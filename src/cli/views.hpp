#pragma once
// Read-only views shared by several commands: times shown in the computer's
// own time zone, and the run records' listing.

#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace corvane::cli {

// A stored UTC time in the process's time zone (TZ), formatted with
// strftime's `format`.
std::string local_time(const core::TimePoint& utc, const char* format);
// local_time() for many lines: the time zone is read once, when made, not
// for every time shown.
class LocalClock {
public:
    LocalClock();
    std::string format(const core::TimePoint& utc, const char* format) const;
    // format() appended to `out`.
    void append(std::string& out, const core::TimePoint& utc, const char* format) const;
};
// A stored UTC time as it is, formatted with strftime's `format`.
std::string utc_time(const core::TimePoint& utc, const char* format);

// `text` padded with blanks on the right (left-aligned) or the left
// (right-aligned) to `width` characters; longer text is left whole.
std::string left(std::string_view text, std::size_t width);
std::string right(std::string_view text, std::size_t width);

}  // namespace corvane::cli
