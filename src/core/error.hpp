#pragma once
// The error kinds every front end shows to the person, and the plain words
// for the failures that are nobody's refusal.

#include <exception>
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

// A failure of what the program stands on (a disk, a database) that no
// person refused: what() keeps the technical text for the trace and the
// log; plain() is the same failure said for a person ("Could not write
// /home/ann/corvane.db: the disk is full."), empty when nothing plainer is
// known.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& what, std::string plain = {})
        : std::runtime_error(what), m_plain(std::move(plain)) {}
    const std::string& plain() const { return m_plain; }

private:
    std::string m_plain;
};

// What an errno value means for the person, in lower case and without a
// full stop ("the disk is full", "permission was refused"); the system's
// own message, lower-cased, where there are no plainer words.
std::string plain_reason(int err);

// The first line a person reads about a failure that is not a refusal: what
// failed and on which file, in plain words, and never a type name.
// std::system_error and std::filesystem::filesystem_error are read by the convention
// of their context (the call and the path it was called on: "write
// /home/ann/run.lock"); a Failure gives its plain(); anything else is said
// to be unexpected, with its text.
std::string plain_failure(const std::exception& error);

}  // namespace corvane::core
