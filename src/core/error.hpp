#pragma once
// The error kinds every front end shows to the person.

#include <stdexcept>
#include <string>

namespace corvane::core {

// One complete sentence for the person. Never thrown itself: every kind of
// refusal derives from it, and front ends catch it at one place and show
// what() unchanged.
class UserError : public std::runtime_error {
protected:
    explicit UserError(const std::string& sentence) : std::runtime_error(sentence) {}
};

// Missing or bad settings, and anything else the person must change.
class ConfigError : public UserError {
public:
    explicit ConfigError(const std::string& sentence) : UserError(sentence) {}
};

}  // namespace corvane::core
