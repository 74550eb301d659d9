#include "quilden/audit.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane::quilden {

using core::json::Json;

namespace {

std::string hashed_time(core::TimePoint at) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    auto day = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss<std::chrono::seconds> time{seconds - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace

std::string head_name(const Seal& seal) {
    return std::string(HEAD_NAME) + "-" + seal.check_value().substr(0, 16);
}

std::string detail_text(const Json& detail) {
    if (!detail.is_object())
        throw std::invalid_argument("an audit entry's detail is a JSON object");
    return core::json::write(detail, {.spaced = false, .ascii = false, .sort_keys = true});
}

std::string hashed_text(std::string_view previous_hash, core::TimePoint at, std::string_view who,
                        std::string_view action, std::string_view subject,
                        std::string_view detail_text) {
    Json fields =
        Json::array({std::string(previous_hash), hashed_time(at), std::string(who),
                     std::string(action), std::string(subject), std::string(detail_text)});
    return core::json::write(fields, {.spaced = false, .ascii = true, .sort_keys = false});
}

}  // namespace corvane::quilden
