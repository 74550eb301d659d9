#pragma once
// The PDF worker's memory ceiling, one file per platform.

#include <cstdint>

namespace corvane::parser {

// Holds this process (and every program it starts) to `bytes` of memory.
// True only when the system enforces the ceiling; the worker carries on
// without one otherwise.
bool apply_memory_ceiling(std::uint64_t bytes);

}  // namespace corvane::parser
