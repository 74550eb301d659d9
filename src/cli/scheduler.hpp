#pragma once
// The `schedule` command's timer is core's (core/scheduler.hpp).

#include "core/scheduler.hpp"

namespace corvane::cli {

using core::boot_seconds;
using core::Scheduler;

}  // namespace corvane::cli
