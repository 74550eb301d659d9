#pragma once
// The base addresses of every remote service, and the one place tests move
// them. A release build always uses the public values below: nothing a person
// can set (settings, options, the environment) moves an endpoint or adds a
// certificate authority.
//
// Tests move them two ways, both for tests only:
//   - in the test process, with set_endpoints_for_test();
//   - for a `corvane` child of a test, with the environment variable
//     TEST_ENDPOINTS_VARIABLE holding a JSON object of the fields below
//     (same names, all optional). It is read only by a program built with
//     -DCORVANE_TEST_SEAMS=ON (scripts/test does; Release builds and
//     scripts/run never do); elsewhere the variable is ignored.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::connectors {

inline constexpr const char* TEST_ENDPOINTS_VARIABLE = "CORVANE_TEST_ENDPOINTS";

struct Endpoints {
    std::string microsoft_authorize;  // Microsoft's sign-in page
    std::string microsoft_token;      // Microsoft's token endpoint
    std::string claude_api;           // base of the Claude API, no trailing "/"
    std::string google_auth;          // Google's sign-in page
    std::string google_token;         // Google's token endpoint
    std::string google_revoke;        // Google's revocation endpoint
    std::string google_sheets;        // base of the Sheets API, no trailing "/"
    std::string update_feed;          // the address the update check asks
    // The Microsoft application ID a test child signs in with; empty in
    // real use (the build's own is used).
    std::string microsoft_application_id;
    // A certificate authority (PEM) trusted besides the system's; none in
    // real use.
    std::optional<std::filesystem::path> extra_ca;
};

// The public addresses.
Endpoints public_endpoints();

// The addresses in force: the public ones, or what a test set. Thread-safe.
Endpoints endpoints();

// Replaces the addresses in force for the rest of the process (tests only;
// no code path of the programs calls it). Thread-safe.
void set_endpoints_for_test(const Endpoints& endpoints);
// Back to the public addresses (or the seam's, in a test build).
void reset_endpoints_for_test();

// The test seam: in a build with CORVANE_TEST_SEAMS, the public addresses with
// the fields TEST_ENDPOINTS_VARIABLE names put over them (a variable that is
// not a JSON object of texts is ignored); in any other build, none, whatever
// the environment holds. endpoints() starts from this.
std::optional<Endpoints> endpoints_from_environment();

}  // namespace corvane::connectors
