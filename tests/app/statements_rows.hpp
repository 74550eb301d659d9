#pragma once
// Many bank statements written straight into a database, without reading
// any PDF, for the Statements screen's benchmarks: `accounts` accounts of
// `per_account` monthly statements each, every statement with `each`
// transactions in the categories Rent, Fuel and none, every seventh waiting
// for review; then one statement of `big` transactions for the first
// account. Gives the extraction number of the big statement.

#include <cstdint>

#include "store/database.hpp"

namespace corvane::test {

int64_t write_statement_rows(const store::SessionFactory& sessions, int accounts, int per_account,
                             int each, int big);

}  // namespace corvane::test
