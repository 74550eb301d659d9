#include "parser/ceiling.hpp"

#include <sys/resource.h>

namespace corvane::parser {

// The address-space limit passes to the programs the worker starts, so
// Tesseract runs under the same ceiling. Refused when the present hard
// limit is lower.
bool apply_memory_ceiling(std::uint64_t bytes) {
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace corvane::parser
