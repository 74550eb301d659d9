#include "core/branding.hpp"

namespace corvane::core {

const char* release_date_long() {
    return "26 October 2026";
}
const char* release_date_iso() {
    return "2026-10-26";
}

}  // namespace corvane::core
