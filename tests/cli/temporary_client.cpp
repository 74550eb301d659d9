#include "cli/temporary_client.hpp"

#include <cstdlib>
#include <fstream>
#include <random>

#include "core/home.hpp"
#include "office/office.hpp"
#include "store/sheets.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

TemporaryClient::TemporaryClient(const fs::path& office, const std::string& name) {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    for (int i = 0; i < 8; ++i)
        m_id += "0123456789abcdef"[digit(device)];
    m_home = office / "clients" / m_id;
    fs::create_directories(m_home);
    std::ofstream(office / "office.toml")
        << "active = \"" << m_id << "\"\n\n[[clients]]\nid = \"" << m_id << "\"\nname = \"" << name
        << "\"\nadded = 2026-10-01\n";
    core::keychain::ScopeGuard in_scope{scope()};
    office::mark_database(core::Home(m_home), m_id);
}

TemporaryClient::~TemporaryClient() {
    core::keychain::ScopeGuard in_scope{scope()};
    for (const char* key : {store::sheets::TOKEN_KEY, "register-key"}) {
        try {
            core::keychain::delete_entry(key);
        } catch (const std::exception&) {
        }
    }
}

bool no_secret_service() {
    return std::getenv("CORVANE_TEST_SECRET_SERVICE") == nullptr;
}

}  // namespace corvane::test
