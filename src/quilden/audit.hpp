#pragma once
// The audit chain: the register's change log. Each entry's hash is an
// HMAC under the register's audit key over its fields and the hash before
// it, so altered, removed and reordered rows show; the hash of the newest
// entry committed on this computer (the head) is kept in the credential
// store, so entries cut off the end show too.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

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

// Adds one entry to the caller's unit of work, chained to the newest entry
// that unit sees (its own additions included), and gives the row; the
// caller commits. `who` is cut to WHO_LIMIT characters; `detail` must be an
// object. Once the unit commits, the entry's hash is written to the head
// (in the order entries were recorded, under the keychain scope current
// now); a rolled-back unit writes nothing, and a credential store that
// cannot be reached is only logged. Database errors pass on: two writers
// that chained to the same entry cannot both commit.
store::AuditEntry record(store::Session& session, const Seal& seal, std::string_view who,
                         std::string_view action, std::string_view subject,
                         const core::json::Json& detail);

// Every entry, oldest first. A detail that is not a JSON object reads as an
// empty one.
std::vector<Entry> entries(store::Session& session);

// The problems with the chain, as sentences in the order found; empty when
// every entry is as it was written and the head is among them. Changes
// nothing but the head, which a whole, non-empty chain brings up to its
// newest entry. Never refuses over what the rows hold; a credential store
// that cannot be reached counts as no head.
std::vector<std::string> check(store::Session& session, const Seal& seal);

// The log read once for both: every entry as entries() gives it, and the
// problems as check() finds them (the head brought up to date alike).
// Throws as entries() does for a time that no longer reads.
struct Reading {
    std::vector<Entry> entries;
    std::vector<std::string> problems;
};
Reading read_and_check(store::Session& session, const Seal& seal);

// One entry as the log holds it, its detail still the stored text. The
// views hold only during the call it is handed to.
struct StoredEntry {
    core::TimePoint at;  // whole seconds, UTC
    std::string_view who;
    std::string_view action;
    std::string_view subject;
    std::string_view detail_text;
};
// read_and_check() for a caller that takes each entry as it is read: `each`
// gets every entry, oldest first, and must not use `session`; the problems
// are given back. Throws as read_and_check() does, after handing on the
// entries before the one whose time no longer reads.
std::vector<std::string> read_and_check(store::Session& session, const Seal& seal,
                                        const std::function<void(const StoredEntry&)>& each);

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
