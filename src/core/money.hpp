#pragma once
// Whole pence written for people, the one way every sum is shown: in run
// lines, statement problems and the payment checks' sentences alike.
//
// A pure function; any thread; never throws for any value.

#include <cstdint>
#include <string>

namespace corvane::core {

// "£1,234.56", "-£12.00", "£0.05".
std::string pounds(int64_t pence);

}  // namespace corvane::core
