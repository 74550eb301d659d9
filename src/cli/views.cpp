#include "cli/views.hpp"

#include <ctime>

#include "core/text.hpp"

namespace corvane::cli {

namespace {

void append_tm(std::string& out, const std::tm& tm, const char* format) {
    char buffer[128];
    out.append(buffer, std::strftime(buffer, sizeof buffer, format, &tm));
}

std::string format_tm(const std::tm& tm, const char* format) {
    std::string out;
    append_tm(out, tm, format);
    return out;
}

std::time_t seconds_of(const core::TimePoint& utc) {
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(utc).time_since_epoch().count());
}

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

}  // namespace

std::string local_time(const core::TimePoint& utc, const char* format) {
    ::tzset();
    std::time_t t = seconds_of(utc);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return format_tm(tm, format);
}

LocalClock::LocalClock() {
    ::tzset();
}

std::string LocalClock::format(const core::TimePoint& utc, const char* format) const {
    std::string out;
    append(out, utc, format);
    return out;
}

void LocalClock::append(std::string& out, const core::TimePoint& utc, const char* format) const {
    // localtime_r uses the zone tzset() read; only tzset() reads it again.
    std::time_t t = seconds_of(utc);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    append_tm(out, tm, format);
}

std::string utc_time(const core::TimePoint& utc, const char* format) {
    std::time_t t = seconds_of(utc);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return format_tm(tm, format);
}

std::string left(std::string_view text, std::size_t width) {
    std::size_t n = characters(text);
    return std::string(text) + (n < width ? std::string(width - n, ' ') : std::string());
}

std::string right(std::string_view text, std::size_t width) {
    std::size_t n = characters(text);
    return (n < width ? std::string(width - n, ' ') : std::string()) + std::string(text);
}

}  // namespace corvane::cli
