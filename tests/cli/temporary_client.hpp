#pragma once
// An office with one client in a test's data folder, made as adding a
// client makes it (the client's database marked as its own), so the
// keychain entries that `corvane` makes for it on the shared Secret Service
// are this test's alone; they are deleted when it goes.

#include <filesystem>
#include <string>

#include "core/keychain.hpp"

namespace corvane::test {

class TemporaryClient {
public:
    // `office` is the office's root (made when missing); the client, named
    // `name`, is its active one. Needs a reachable Secret Service.
    TemporaryClient(const std::filesystem::path& office, const std::string& name);
    ~TemporaryClient();
    TemporaryClient(const TemporaryClient&) = delete;
    TemporaryClient& operator=(const TemporaryClient&) = delete;

    const std::string& id() const { return m_id; }
    // The client's data folder, clients/<id>.
    const std::filesystem::path& home() const { return m_home; }
    core::keychain::Scope scope() const { return core::keychain::Scope(m_id); }

private:
    std::string m_id;
    std::filesystem::path m_home;
};

// True when the tests were given no Secret Service (scripts/test starts one).
bool no_secret_service();

}  // namespace corvane::test
