#include "release/console_window.hpp"

namespace corvane::release {

void install_window() {}

}  // namespace corvane::release
