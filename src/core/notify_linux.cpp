#include "core/notify.hpp"

namespace corvane::core {

// Linux shows no notification of its own.
ToastLauncher* platform_toast_launcher() {
    return nullptr;
}

}  // namespace corvane::core
