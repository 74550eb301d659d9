#include "parser/ceiling.hpp"

#include <sys/resource.h>

namespace corvane::parser {

// macOS accepts an address-space limit but does not enforce it, so the
// answer is false even when it was set.
bool apply_memory_ceiling(std::uint64_t bytes) {
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    ::setrlimit(RLIMIT_AS, &limit);
    return false;
}

}  // namespace corvane::parser
