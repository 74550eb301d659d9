#pragma once
// What tests look at inside a connection pool, which the program itself
// never needs to know.

#include <cstddef>

#include "core/mutex.hpp"
#include "store/database.hpp"

namespace corvane::store {

struct EngineTestAccess {
    // How many connections wait idle in the pool.
    static std::size_t idle_count(const Engine& engine) {
        core::MutexLock lock(engine.m_mutex);
        return engine.m_idle.size();
    }
};

}  // namespace corvane::store
