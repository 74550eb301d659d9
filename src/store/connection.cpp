#include "store/connection.hpp"

#include <stdexcept>

#include "core/error.hpp"
#include "core/keychain.hpp"
#include "store/migrations.hpp"
#include "store/servers.hpp"
#include "store/sqlite_engine.hpp"

namespace corvane::store {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size())
            return std::nullopt;
        int hi = hex(s[i + 1]);
        int lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::string DatabaseUrl::text() const {
    std::string scheme = kind + (driver.empty() ? "" : "+" + driver);
    if (kind == "sqlite")
        return scheme + ":///" + database;
    std::string out = scheme + "://";
    if (!user.empty() || password) {
        out += percent_encode(user);
        if (password)
            out += ":" + percent_encode(*password);
        out += "@";
    }
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port)
        out += ":" + std::to_string(*port);
    if (!database.empty())
        out += "/" + database;
    return out;
}

std::optional<DatabaseUrl> parse_url(std::string_view url) {
    std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return std::nullopt;
    DatabaseUrl out;
    std::string_view scheme = url.substr(0, sep);
    std::size_t plus = scheme.find('+');
    out.kind = std::string(scheme.substr(0, plus));
    if (plus != std::string_view::npos)
        out.driver = std::string(scheme.substr(plus + 1));
    std::string_view rest = url.substr(sep + 3);
    if (out.kind == "sqlite") {
        // "sqlite:///relative.db" and "sqlite:////absolute.db": the path
        // follows the third slash as it is.
        if (rest.empty() || rest.front() != '/')
            return std::nullopt;
        out.database = std::string(rest.substr(1));
        return out;
    }
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos)
        out.database = std::string(rest.substr(slash + 1));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        std::size_t colon = info.find(':');
        auto user = percent_decode(info.substr(0, colon));
        if (!user)
            return std::nullopt;
        out.user = *user;
        if (colon != std::string_view::npos) {
            auto password = percent_decode(info.substr(colon + 1));
            if (!password)
                return std::nullopt;
            out.password = *password;
        }
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else {
        std::size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
    }
    if (!port.empty() || (authority.size() && authority.back() == ':')) {
        if (port.empty() || port.size() > 5)
            return std::nullopt;
        int value = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535)
            return std::nullopt;
        out.port = value;
    }
    return out;
}

std::string sqlite_url(const std::filesystem::path& path) {
    return "sqlite:///" + path.string();
}

std::string database_url(const core::AppConfig& config, const core::Home& home) {
    const std::string& url = config.database.url;
    if (url.empty())
        return sqlite_url(home.database_path());
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (parsed && parsed->password) {
        throw core::ConfigError(
            "The database URL must not contain a password; it belongs in the keychain.");
    }
    if (!parsed || parsed->kind == "sqlite")
        return url;
    std::optional<std::string> password =
        core::keychain::get(core::keychain::database_password_key());
    if (!password || password->empty())
        return url;
    parsed->password = *password;
    return parsed->text();
}

std::string describe(std::string_view url) {
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (parsed && parsed->kind == "sqlite")
        return parsed->database;
    if (parsed) {
        if (!parsed->password)
            return std::string(url);
        parsed->password.reset();
        // Rebuilt with the stand-in after the user name.
        std::string text = parsed->text();
        std::size_t at = text.find('@', text.find("://") + 3);
        if (at != std::string::npos)
            text.insert(at, ":***");
        return text;
    }
    // Not a URL this program could read: still never show what may be a
    // password between "user:" and "@".
    std::string text(url);
    std::size_t start = text.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t end = text.find('/', start);
    std::size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
        std::size_t colon = text.find(':', start);
        if (colon != std::string::npos && colon < at)
            text.replace(colon + 1, at - colon - 1, "***");
    }
    return text;
}

std::shared_ptr<Engine> make_engine(std::string_view url, const core::DatabaseConfig* database,
                                    const core::Home* home) {
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (parsed && parsed->kind == "sqlite") {
        if (parsed->database.empty())
            throw std::invalid_argument("a SQLite database URL must name a file");
        return std::make_shared<SqliteEngine>(std::filesystem::path(parsed->database),
                                              sqlite::OpenMode::create);
    }
    if (!database || !home)
        throw std::logic_error("a server database needs its [database] settings and data folder");
    return make_server_engine(url, *database, *home);
}

SessionFactory open_database(const core::AppConfig& config, const core::Home& home) {
    std::shared_ptr<Engine> engine =
        make_engine(database_url(config, home), &config.database, &home);
    if (engine->dialect() == Dialect::sqlite) {
        upgrade(*engine);
    } else {
        upgrade_server(*engine, config.database);
    }
    return SessionFactory(std::move(engine));
}

SessionFactory open_sqlite_file(const std::filesystem::path& path, bool read_only) {
    return SessionFactory(std::make_shared<SqliteEngine>(
        path, read_only ? sqlite::OpenMode::read_only : sqlite::OpenMode::existing));
}

namespace {

SqliteConnection& sqlite_connection(Engine::Lease& lease) {
    auto* connection = dynamic_cast<SqliteConnection*>(&*lease);
    if (!connection)
        throw std::logic_error("not a SQLite database");
    return *connection;
}

}  // namespace

void backup(const SessionFactory& from, const std::filesystem::path& to) {
    Engine::Lease lease = from.engine().acquire();
    SqliteConnection& source = sqlite_connection(lease);
    sqlite::DbHandle target = sqlite::open(to, sqlite::OpenMode::create);
    sqlite::backup(source.handle(), target.get());
}

std::string set_journal_mode(const SessionFactory& factory, std::string_view mode) {
    static constexpr std::string_view MODES[] = {"delete", "truncate", "persist",
                                                 "memory", "wal",      "off"};
    bool known = false;
    for (std::string_view m : MODES)
        known = known || m == mode;
    if (!known)
        throw std::invalid_argument("no journal mode called " + std::string(mode));
    factory.dispose();
    Engine::Lease lease = factory.engine().acquire();
    SqliteConnection& connection = sqlite_connection(lease);
    // The mode is one of the words above, so it may stand in the text.
    Rows rows = connection.query("PRAGMA journal_mode=" + std::string(mode), {});
    return rows.empty() ? std::string() : rows.front().get<std::string>(0);
}

std::vector<std::string> existing_tables(const SessionFactory& factory) {
    Session session = factory.reading();
    return session.connection().table_names();
}

std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (const schema::Table& t : schema::tables())
        names.emplace_back(t.name);
    return names;
}

}  // namespace corvane::store
