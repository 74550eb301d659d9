#include "upgrade_fixture.hpp"

#include <fstream>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/text.hpp"
#include "quilden/audit.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec)))
        return tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        // SQLite makes these beside a database in write-ahead-log mode for
        // as long as anyone reads it; they hold nothing of the register's.
        if (rel.ends_with("corvane.db-shm") ||
            (rel.ends_with("corvane.db-wal") && fs::file_size(it->path()) == 0))
            continue;
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status))
            tree[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            tree[rel] = "folder";
        else
            tree[rel] = "file " + std::to_string(fs::file_size(it->path())) + " " +
                        core::crypto::sha256_hex(core::read_file(it->path()));
    }
    return tree;
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void make_data_folder(const core::Home& home) {
    home.ensure();
    write_text(home.config_path(),
               "[[inboxes]]\nname = \"main\"\nhost = \"imap.example.com\"\n"
               "username = \"accounts@example.com\"\n");
    const store::SessionFactory sessions =
        store::open_database(core::config::load(home.config_path()), home);
    {
        store::Session session = sessions();
        for (const char* scope : {"sender:bank.example", "file:rates"}) {
            store::SavedPassword row;
            row.scope = scope;
            session.insert(row);
        }
        session.commit();
    }
    sessions.dispose();
    write_text(home.attachments_dir() / "2026" / "10" / "abc-invoice.pdf", "%PDF-1.4 pretend");
    write_text(home.logs_dir() / "corvane.log", "a line\n");
    write_text(home.root() / "run.lock", "");
    write_text(home.templates_dir() / "old.lock", "");
    write_text(home.exports_dir() / "corvane.db-wal", "stray journal");
}

void make_register(const core::Home& home) {
    core::keychain::ScopeGuard none(core::keychain::Scope{});
    const store::SessionFactory sessions =
        store::open_database(core::config::load(home.config_path()), home);
    {
        const quilden::Seal seal = quilden::open_seal(sessions);
        store::Session session = sessions();
        quilden::record(session, seal, "alice", "supplier added", "Acme Ltd",
                        core::json::Json::object());
        session.commit();
    }
    sessions.dispose();
    core::keychain::put("imap:main", "app password");
    core::keychain::put_long("microsoft:main", std::string(2100, 'm'));
}

}  // namespace corvane::test
