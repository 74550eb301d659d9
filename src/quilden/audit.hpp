#pragma once
// The audit chain: the register's change log. Each entry's hash is an
// HMAC under the register's audit key over its fields and the hash before
// it, so altered, removed and reordered rows show; the hash of the newest
// entry committed on this computer (the head) is kept in the credential
// store, so entries cut off the end show too.

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "quilden/sealing.hpp"

namespace corvane::quilden {

// The head's keychain entry is this, "-" and the first 16 characters of
// the register's check value.
inline constexpr std::string_view HEAD_NAME = "register-audit-head";
// `who` is cut to this many characters.
inline constexpr std::size_t WHO_LIMIT = 200;

// One entry as read back.
struct Entry {
    core::TimePoint at;  // whole seconds, UTC
    std::string who;
    std::string action;
    std::string subject;
    core::json::Json detail;  // an object
};

// The head's keychain entry name for the register of `seal`.
std::string head_name(const Seal& seal);

// The stored form of a detail object: keys sorted by code point, compact,
// non-ASCII characters as they are. Throws std::invalid_argument when
// `detail` is not an object or holds what JSON cannot write.
std::string detail_text(const core::json::Json& detail);

// The text an entry's hash is made of: the JSON array of the previous
// hash, the time as YYYY-MM-DDTHH:MM:SS (fractions dropped), who, action,
// subject and the detail text, compact, with every non-ASCII character
// escaped as \uXXXX (surrogate pairs beyond the Basic Multilingual Plane).
std::string hashed_text(std::string_view previous_hash, core::TimePoint at, std::string_view who,
                        std::string_view action, std::string_view subject,
                        std::string_view detail_text);

}  // namespace corvane::quilden
