#include "store/clients.hpp"

#include <stdexcept>

#include "core/config.hpp"
#include "store/connection.hpp"

// Defines functions declared in core/office.hpp: the office's calls up into
// the store.
namespace corvane::core {

namespace {

// The folder's database as its own settings say, created and brought up to
// date, opened under `scope` so a server's password is that client's.
store::SessionFactory open_client_database(const Home& home, const keychain::Scope& scope) {
    keychain::ScopeGuard guard(scope);
    return store::open_database(config::load(home.config_path()), home);
}

}  // namespace

store::SessionFactory Client::sessions() const {
    return open_client_database(m_home, scope());
}

void mark_database(const Home& home, std::string_view client_id) {
    if (!is_client_id(client_id))
        throw std::invalid_argument("a client id is 8 lowercase hexadecimal digits");
    const std::string id(client_id);
    const store::SessionFactory sessions = open_client_database(home, keychain::Scope(id));
    try {
        store::Session session = sessions();
        if (!store::get_meta(session, CLIENT_ID_META)) {
            store::set_meta(session, CLIENT_ID_META, id);
            session.commit();
        }
    } catch (...) {
        sessions.dispose();
        throw;
    }
    sessions.dispose();
}

}  // namespace corvane::core
