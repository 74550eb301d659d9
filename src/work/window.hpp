#pragma once
// What both front ends know of the window: the error that says it could
// not open, and the call that opens it, which the program's entry hands to
// the console (the console's layer cannot reach the window's).

#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/home.hpp"
#include "office/office.hpp"

namespace corvane::work {

// The window program could not open. One sentence.
class AppError : public core::UserError {
public:
    explicit AppError(const std::string& sentence) : core::UserError(sentence) {}
};

// Opens the window on `home` and returns when it has been closed. In an
// office `home` is the client's folder and both `client` and `office` are
// given; for a data folder on its own neither is. Throws AppError when the
// window cannot open, and other errors for failures while opening.
using WindowOpener =
    std::function<void(const core::Home& home, const std::optional<office::Client>& client,
                       const std::optional<office::Office>& office)>;

}  // namespace corvane::work
