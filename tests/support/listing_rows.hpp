#pragma once
// Many collected files at once for the list benchmarks and the page
// tests' server: each a read invoice with three values, written straight
// into the database (no PDF is made or read), every seventh waiting for
// review.

#include "store/database.hpp"

namespace corvane::test {

void write_listing_rows(const store::SessionFactory& sessions, int count);

}  // namespace corvane::test
