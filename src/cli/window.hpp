#pragma once
// The `app` command: opens the window program in this process.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/home.hpp"
#include "office/office.hpp"

namespace corvane::cli {

// The window program could not open. One sentence.
class AppError : public core::UserError {
public:
    explicit AppError(const std::string& sentence) : core::UserError(sentence) {}
};

inline constexpr const char* WINDOW_NOT_BUILT =
    "The window is not part of this build yet, so 'corvane app' cannot open it. Every other "
    "command works.";

// Opens the window on `home` (in an office on `client` with its office) and
// returns when it has been closed. This build holds no window, so it
// refuses with AppError WINDOW_NOT_BUILT.
void open_window(const core::Home& home, const office::Client& client,
                 const std::optional<office::Office>& office);

// The `app` command's body: the window on the command's client, exit 0
// once it is closed.
int open_app();

}  // namespace corvane::cli
