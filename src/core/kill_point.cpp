/*
 * Ends the process with SIGKILL at a point named in the environment in test-seam builds, and is an
 * empty function in others.
 */
#include "core/kill_point.hpp"

#ifdef CORVANE_TEST_SEAMS
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#endif

namespace corvane::core {

#ifdef CORVANE_TEST_SEAMS

void kill_point(std::string_view name) {
    static std::atomic<long> passed{0};
    const char* wanted = std::getenv("CORVANE_TEST_KILL_AT");
    if (wanted == nullptr)
        return;
    std::string_view spec(wanted);
    long times = 1;
    if (auto colon = spec.rfind(':'); colon != std::string_view::npos) {
        times = std::strtol(std::string(spec.substr(colon + 1)).c_str(), nullptr, 10);
        spec = spec.substr(0, colon);
    }
    if (spec != name)
        return;
    // Only passes of the named point are counted: with "save:3" two calls return and the third
    // raises the signal.
    if (passed.fetch_add(1) + 1 >= times)
        std::raise(SIGKILL);
}

#else

void kill_point(std::string_view /*name*/) {}

#endif

}  // namespace corvane::core
