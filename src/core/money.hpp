#pragma once
// Whole pence written for people: in run lines, statement problems, the
// console's views and the payment checks' sentences. Here, below
// extraction and the checks, because both word sums with it.
//
// A pure function; any thread; never throws for any value.

#include <cstdint>
#include <string>

namespace corvane::core {

// "£1,234.56", "-£12.00", "£0.05".
std::string pounds(int64_t pence);

}  // namespace corvane::core
