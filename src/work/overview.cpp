#include "work/overview.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "core/config.hpp"
#include "core/keychain.hpp"
#include "store/connection.hpp"
#include "store/errors.hpp"
#include "store/tables.hpp"

namespace corvane::work {

namespace {

int64_t undecided(store::Session& session, std::string_view table, store::Verdict verdict) {
    std::optional<store::Row> row =
        session.query_one("SELECT COUNT(*) FROM {" + std::string(table) +
                              "} WHERE {decision} IS NULL AND {verdict} = ?",
                          {store::to_value(verdict)});
    return row ? row->get<int64_t>(0) : 0;
}

// The client's database as its settings name it, never made: none when its
// built-in file is missing. The address is worked out under the client's
// scope, so a server's password is that client's.
std::optional<store::SessionFactory> open_as_it_is(const office::Client& client) {
    const core::Home& home = client.home();
    const core::AppConfig config = core::config::load(home.config_path());
    std::string url;
    {
        const core::keychain::ScopeGuard guard = client.use();
        url = store::database_url(config, home);
    }
    std::optional<store::DatabaseUrl> parsed = store::parse_url(url);
    if (parsed && parsed->is(core::Backend::sqlite)) {
        const std::filesystem::path file(parsed->database);
        if (!std::filesystem::exists(file))
            return std::nullopt;
        return store::open_sqlite_file(file);
    }
    std::shared_ptr<store::Engine> engine;
    {
        const core::keychain::ScopeGuard guard = client.use();
        engine = store::make_engine(url, &config.database, &home);
    }
    return store::SessionFactory(std::move(engine));
}

}  // namespace

AlertCounts alert_counts(const store::SessionFactory& sessions) {
    store::Session session = sessions.reading();
    AlertCounts counts;
    for (std::string_view table : {"payment_checks", "email_checks"}) {
        counts.stop += undecided(session, table, store::Verdict::stop);
        counts.check += undecided(session, table, store::Verdict::check);
    }
    return counts;
}

std::vector<ClientOverview> office_overview(const office::Office& office) {
    std::vector<ClientOverview> rows;
    for (const office::Client& client : office.clients()) {
        ClientOverview& row = rows.emplace_back();
        row.id = client.id().value_or("");
        row.name = client.name();
        std::optional<store::SessionFactory> sessions;
        try {
            sessions = open_as_it_is(client);
            if (!sessions) {
                row.problem = std::string(NOT_READ);
                continue;
            }
            const AlertCounts counts = alert_counts(*sessions);
            row.stop = counts.stop;
            row.check = counts.check;
            store::Session session = sessions->reading();
            std::optional<store::Row> newest =
                session.query_one("SELECT {started_at} FROM {runs} ORDER BY {id} DESC LIMIT 1");
            if (newest)
                row.read = newest->get<core::TimePoint>(0);
        } catch (const core::ConfigError&) {
            row.problem = std::string(NOT_READ);
        } catch (const core::keychain::KeychainError&) {
            row.problem = std::string(NOT_READ);
        } catch (const store::DatabaseError&) {
            row.problem = std::string(NOT_READ);
        } catch (const std::system_error&) {
            row.problem = std::string(NOT_READ);
        }
        // One client's database at a time: closed before the next is opened.
        if (sessions)
            sessions->dispose();
    }
    return rows;
}

}  // namespace corvane::work
