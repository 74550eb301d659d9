#pragma once
// The window's interface to the bank detail checks: the checks and one in
// full, the details a check compares written out for reading back, a
// decision and a trust; the supplier register, its sets of bank details,
// approvers and second-person approval; the register key saved and used;
// the register scan as a job; and payment runs. Every answer comes from
// the register's own operations, the ones the console's checks, suppliers
// and payments commands call; who made a change is always the signed-in
// account. Bank details leave masked, except on the two routes that write
// a set out for reading back to a supplier.
//
// The routes run inside the frame (client scope, JSON body) and the
// register's error mapping; the seal is opened afresh by each request.

#include <array>
#include <cstddef>
#include <string_view>

#include "core/home.hpp"
#include "core/json.hpp"
#include "quilden/checks.hpp"
#include "store/database.hpp"

namespace corvane::app {

class AppContext;
class RouteTable;

// The most characters any text or password field of a request may hold.
inline constexpr std::size_t TEXT_LIMIT = 300;

struct Words {
    std::string_view key;
    std::string_view said;
};
// A set's status in words.
inline constexpr std::array<Words, 4> STATUSES = {{
    {"verified", "Trusted"},
    {"awaiting", "Waiting for approval"},
    {"seen", "Seen, not confirmed"},
    {"retired", "No longer used"},
}};
// Where a set came from, in words.
inline constexpr std::array<Words, 4> ORIGINS = {{
    {"invoice", "found on an invoice"},
    {"email", "found in an email"},
    {"imported", "imported from a file"},
    {"typed", "typed in"},
}};

inline constexpr std::string_view NOT_UNDERSTOOD = "The request was not understood.";
inline constexpr std::string_view UNUSABLE_FIELD =
    "One of the boxes holds something that could not be used.";
inline constexpr std::string_view NOT_CHECKED_SAID =
    "That document has not been checked against the register.";
inline constexpr std::string_view IMPORT_AGAIN_SAID = "Choose the file to import again.";
inline constexpr std::string_view NO_DOMAIN_SAID = "Give the domain the supplier writes from.";
inline constexpr std::string_view NO_RUN_SAID = "There is no such payment run.";

// Mounts the register's routes (all but the audit log's) on the table.
void register_routes(RouteTable& table, AppContext& context);

// One stored check as a check line.
core::json::Json check_line(const quilden::CheckView& check);

// The answer of GET /api/alerts: the checks brought up to date when they
// can be (else `problem` says why they stand), every one listed.
core::json::Json alerts_answer(const store::SessionFactory& sessions, const core::Home& home);
// The answer of GET /api/suppliers; opens every set once when the seal
// opens.
core::json::Json suppliers_answer(const store::SessionFactory& sessions);

}  // namespace corvane::app
