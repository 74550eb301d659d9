// The launcher's platform answers on Linux: the window program shows no
// Yes/No box there (the upgrade is offered by 'corvane clients upgrade'),
// and the system's dark setting is not read, so "system" draws light.
#include "app/launch.hpp"

namespace corvane::app {

bool system_prefers_dark() {
    return false;
}

bool ask(std::string_view) {
    return false;
}

}  // namespace corvane::app
