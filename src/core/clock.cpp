#include "core/clock.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane::core {
namespace {

using namespace std::chrono;

struct Parts {
    year_month_day date;
    hh_mm_ss<microseconds> time;
};

Parts split(TimePoint t) {
    sys_days day = floor<days>(t);
    return {year_month_day{day}, hh_mm_ss<microseconds>{t - day}};
}

constexpr std::array<std::string_view, 12> MONTH_NAMES = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Parses exactly `width` ASCII digits.
bool digits(std::string_view s, std::size_t at, std::size_t width, int& out) {
    if (at + width > s.size())
        return false;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + (s[i] - '0');
    }
    out = value;
    return true;
}

}  // namespace

TimePoint utcnow() {
    return time_point_cast<microseconds>(system_clock::now());
}

std::string format_stored_time(TimePoint t) {
    Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", int(p.date.year()),
                       unsigned(p.date.month()), unsigned(p.date.day()), p.time.hours().count(),
                       p.time.minutes().count(), p.time.seconds().count(),
                       p.time.subseconds().count());
}

std::optional<TimePoint> parse_stored_time(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS" with an optional fraction of one to six digits.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (text.size() < 19 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d) || text[10] != ' ' || !digits(text, 11, 2, h) ||
        text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
        return std::nullopt;
    }
    int64_t micros = 0;
    if (text.size() > 19) {
        std::size_t width = text.size() - 20;
        int fraction = 0;
        if (text[19] != '.' || width < 1 || width > 6 || !digits(text, 20, width, fraction)) {
            return std::nullopt;
        }
        micros = fraction;
        for (std::size_t i = width; i < 6; ++i)
            micros *= 10;
    }
    year_month_day date{year{y}, month{unsigned(mo)}, std::chrono::day{unsigned(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return TimePoint{sys_days{date}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

std::string format_iso_utc(TimePoint t) {
    Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", int(p.date.year()),
                       unsigned(p.date.month()), unsigned(p.date.day()), p.time.hours().count(),
                       p.time.minutes().count(), p.time.seconds().count());
}

std::string format_local(TimePoint t, const char* strftime_format) {
    std::time_t seconds_since_epoch = system_clock::to_time_t(floor<seconds>(t));
    // Picks up a changed TZ; localtime_r alone reads it only once.
    tzset();
    std::tm local{};
    if (localtime_r(&seconds_since_epoch, &local) == nullptr)
        return {};
    char buffer[256];
    std::size_t n = std::strftime(buffer, sizeof buffer, strftime_format, &local);
    return std::string(buffer, n);
}

std::string local_date_today() {
    return format_local(utcnow(), "%Y-%m-%d");
}

year_month_day local_today() {
    const std::string today = local_date_today();
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    if (std::sscanf(today.c_str(), "%d-%u-%u", &y, &m, &d) != 3)
        throw std::runtime_error("the local date could not be read: " + today);
    return year{y} / month{m} / std::chrono::day{d};
}

std::string_view month_name(month m) {
    return MONTH_NAMES.at(static_cast<unsigned>(m) - 1);
}

std::string_view month_abbreviation(month m) {
    return month_name(m).substr(0, 3);
}

std::optional<month> month_of_abbreviation(std::string_view text) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (text.size() != 3)
        return std::nullopt;
    for (unsigned i = 0; i < MONTH_NAMES.size(); ++i) {
        const std::string_view name = MONTH_NAMES[i];
        if (lower(text[0]) == lower(name[0]) && lower(text[1]) == name[1] &&
            lower(text[2]) == name[2])
            return month{i + 1};
    }
    return std::nullopt;
}

std::string iso_date(const year_month_day& d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

std::string day(const year_month_day& d) {
    return fmt::format("{:02} {} {:04}", static_cast<unsigned>(d.day()),
                       month_abbreviation(d.month()), static_cast<int>(d.year()));
}

}  // namespace corvane::core
