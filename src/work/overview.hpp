#pragma once
// Two read-only summaries both front ends show: how many stored checks of
// one data folder wait for a person, and one row per client of an office
// with those counts and when its newest run started. They open short
// database sessions of their own and take no lock; no register key is read
// and no sealed value opened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "office/office.hpp"
#include "store/database.hpp"

namespace corvane::work {

// What a client's row says when its database could not be read.
inline constexpr std::string_view NOT_READ = "Could not be read just now.";

// Stored checks with no decision whose verdict is Stop, and Check; the
// checks of documents and of emails without a PDF counted together.
struct AlertCounts {
    int64_t stop = 0;
    int64_t check = 0;

    bool operator==(const AlertCounts&) const = default;
};

// The counts of the database `sessions` reaches. Throws the database's
// errors.
AlertCounts alert_counts(const store::SessionFactory& sessions);

// One client of an office.
struct ClientOverview {
    std::string id;
    std::string name;
    std::optional<int64_t> stop;          // none until read
    std::optional<int64_t> check;         // none until read
    std::optional<core::TimePoint> read;  // when its newest run started
    std::optional<std::string> problem;   // NOT_READ on a row that could not be read
};

// One row per client, in the office file's order (read afresh). Each
// client's database is opened as it is (no schema upgrade, and no file made
// for a missing one) with its password read under the client's keychain
// scope, and disposed of before the next client; the caller's scope is
// restored. A client whose settings, credential store, database or files
// fail gets NOT_READ, keeping any counts already read, and the others are
// still given. The office's own refusal (OfficeError) passes to the caller.
std::vector<ClientOverview> office_overview(const office::Office& office);

}  // namespace corvane::work
