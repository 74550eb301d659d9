#pragma once
// The register's audit log as the window shows it: every entry newest
// first, what it is about named in words and what it records said in a
// sentence, with whatever the chain's check found wrong.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "quilden/audit.hpp"
#include "store/database.hpp"

namespace corvane::app {

class AppContext;
class RouteTable;

// The names the `about` of an entry is worked out from, by number.
struct AuditNames {
    std::map<int64_t, std::string> suppliers;
    std::map<int64_t, std::string> files;
    std::map<int64_t, std::string> emails;  // subjects
};

// What an entry with this subject is about, in words.
std::string about(std::string_view subject, const AuditNames& names);
// What an entry records, in a sentence; empty for an action not known.
std::string said(const quilden::Entry& entry);
// An entry's `on` as "5 March 2026": a text that is not a day as it is, a
// missing or non-text value as empty text.
std::string long_on(const core::json::Json& detail);

// The answer of GET /api/audit: `entries` and `problems`. Opens the seal
// first, so a locked register refuses (RegisterLocked, KeychainError) and
// nothing is shown; the chain's check brings the head forward when whole.
core::json::Json audit_log(const store::SessionFactory& sessions);

// Mounts GET /api/audit on the table.
void audit_routes(RouteTable& table, AppContext& context);

}  // namespace corvane::app
