#pragma once
// The Statements screen's read-only summaries: every bank account that
// statements were read for with every statement, and one statement with
// its transactions and the money in and out by category. Each opens one
// reading unit of work of its own and takes no lock; any thread. Database
// errors pass to the caller.
//
// Answers are JSON in the window's value forms: days "YYYY-MM-DD", money in
// whole pence (in and out apart), null for an absent value.

#include <cstdint>
#include <optional>

#include "core/json.hpp"
#include "store/database.hpp"

namespace corvane::app::summaries {

// An object with `accounts` (one entry per account, in the order their
// newest statement stands) and `statements` (every statement's row: period
// end, latest first, statements without one last, then by number, highest
// first).
core::json::Json statements(const store::SessionFactory& sessions);

// The statement read by extraction `extraction_id`: its row with the list
// of its transactions in statement order, its balances and totals, and its
// category totals; none when that extraction has no statement.
std::optional<core::json::Json> statement(const store::SessionFactory& sessions,
                                          int64_t extraction_id);

// The statement rows alone, in the list's order (the exports page lists
// them too).
core::json::Json statement_rows(const store::SessionFactory& sessions);

}  // namespace corvane::app::summaries
