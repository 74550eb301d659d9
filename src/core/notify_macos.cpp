#include "core/notify.hpp"

namespace corvane::core {

// macOS shows no notification of its own.
ToastLauncher* platform_toast_launcher() {
    return nullptr;
}

}  // namespace corvane::core
