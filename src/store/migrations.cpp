/*
 * Takes the writing session and the migration lock, lists the tables that stand, creates the
 * absent ones, runs the steps above the recorded version, adds absent indexes to the older tables,
 * then records the version and commits. The table list taken before anything is created steers the
 * rest: it tells a new database from an old one that has no version, and old tables from those
 * just made. Step 8 alone depends on a call stored beforehand through set_send_back_waiting().
 */
#include "store/migrations.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "store/servers.hpp"

namespace corvane::store {

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("store.migrations");
    return logger;
}

// Null until a call is stored. Atomic, so storing it on one thread while another runs a migration
// is no data race.
std::atomic<SendBackWaiting> send_back_waiting{nullptr};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The columns each adding step brings, by table.
struct Added {
    std::string_view table;
    std::string_view column;
};

// Takes each column's definition from the current schema, so a step only names it. A table that
// upgrade() has just made whole already has the column, and add_column() then changes nothing, so
// steps may run over new and old tables alike.
void add_columns(Session& session, std::initializer_list<Added> columns) {
    for (const Added& a : columns) {
        const schema::Table& t = schema::table(a.table);
        // The lookup is dereferenced unchecked: a column named in a step must stay in the schema.
        add_column(session, t, *t.column(a.column));
    }
}

// A number without a case changes nothing here, yet upgrade() still counts that step as done.
void run_step(Session& session, int step) {
    switch (step) {
        case 2:
            add_columns(session, {{"attachments", "parsed_at"}, {"attachments", "ocr_pages"}});
            break;
        case 3:
            add_columns(session, {{"attachments", "source_path"}, {"attachments", "origin"}});
            break;
        case 4:
            add_columns(session, {{"extractions", "ai_state"}});
            break;
        case 5:
            add_columns(session, {{"bank_readings", "change_said"},
                                  {"bank_readings", "pressure_said"},
                                  {"bank_readings", "producer"}});
            break;
        case 6:
            add_columns(session,
                        {{"bank_details", "approved_by"}, {"bank_details", "approved_at"}});
            break;
        case 7:
            add_columns(session,
                        {{"bank_readings", "unread_said"}, {"bank_readings", "read_version"}});
            break;
        case 8:
            // Committed with the rest of the migration, never before; never
            // skipped either, or the sets would keep a confirmation no
            // sign-in stood behind.
            if (SendBackWaiting send_back = send_back_waiting.load()) {
                send_back(session);
                break;
            }
            throw core::ConfigError(MIGRATION_STEP_MISSING);  // the session rolls back
        case 9:
            add_columns(session,
                        {{"bank_readings", "covered_pages"}, {"bank_readings", "shown_sealed"}});
            break;
        default:
            break;
    }
}

// Empty when no version row exists. The meta table must already stand, so upgrade() calls this
// after creating tables and is_current() after looking for it.
std::optional<int> read_version(Session& session) {
    std::optional<std::string> text = get_meta(session, SCHEMA_KEY);
    if (!text)
        return std::nullopt;
    int value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be the number: "7" gives 7, while "7x" stops at the x and an empty text
    // gives an error code, and both throw.
    if (ec != std::errc() || ptr != end)
        throw DataError("the database's schema version \"" + *text + "\" is not a whole number");
    return value;
}

}  // namespace

void set_send_back_waiting(SendBackWaiting step) {
    send_back_waiting.store(step);
}

bool add_column(Session& session, const schema::Table& table, const schema::Column& column) {
    Connection& connection = session.connection();
    if (contains(connection.column_names(table.name), column.name))
        return false;
    connection.execute(schema::add_column_statement(session.dialect(), table, column), {});
    return true;
}

int upgrade(Engine& engine) {
    Session session(engine.shared_from_this(), Session::Access::write);
    Connection& connection = session.connection();
    // Servers: one migration at a time across every computer sharing it.
    MigrationLock migration_lock = lock_for_migration(session);

    // Listed once the lock is held, so tables made by a program that migrated while this one
    // waited are seen. The list is never refreshed, and the code below relies on that.
    std::vector<std::string> existing = connection.table_names();
    for (const schema::Table& t : schema::tables()) {
        if (contains(existing, t.name))
            continue;
        for (const std::string& sql : schema::create_statements(session.dialect(), t))
            connection.execute(sql, {});
    }

    std::optional<int> recorded = read_version(session);
    // Without a recorded version, a database that already had "emails" counts as version 1 and
    // gets every step from 2 on. One without it was new and has just been made from the current
    // schema, so no step runs.
    int version = recorded ? *recorded : (contains(existing, "emails") ? 1 : SCHEMA_VERSION);
    if (version > SCHEMA_VERSION)
        throw core::ConfigError(NEWER_DATABASE);  // the session rolls back

    for (int step = version + 1; step <= SCHEMA_VERSION; ++step) {
        run_step(session, step);
        version = step;
        log().info("Database schema brought to version {}", step);
    }
    // A plain index added to a table that already stood (one that speeds a
    // count, say) is made here, after the steps have added its column, so
    // every existing database gets it too.
    std::vector<std::string> indexes = connection.index_names();
    for (const schema::Table& t : schema::tables()) {
        if (!contains(existing, t.name))
            continue;
        for (const schema::Index& index : schema::index_statements(session.dialect(), t)) {
            // The names cover the whole database, so an index needs a name that no other table
            // uses, or it would be taken as made.
            if (contains(indexes, index.name))
                continue;
            connection.execute(index.statement, {});
            log().info("Database index {} made", index.name);
        }
    }
    // Written even when no step ran, so that a new database gets its version too.
    set_meta(session, SCHEMA_KEY, std::to_string(version));
    session.commit();
    return version;
}

bool is_current(Engine& engine) {
    Session session(engine.shared_from_this(), Session::Access::read);
    std::vector<std::string> existing = session.connection().table_names();
    // The version is kept in a table of its own: read only once it stands.
    if (!contains(existing, "meta"))
        return false;
    std::optional<int> recorded = read_version(session);
    if (recorded && *recorded > SCHEMA_VERSION)
        throw core::ConfigError(NEWER_DATABASE);
    // An empty optional is unequal to any number, so an absent version gives false as well.
    if (recorded != SCHEMA_VERSION)
        return false;
    return std::all_of(schema::tables().begin(), schema::tables().end(),
                       [&](const schema::Table& t) { return contains(existing, t.name); });
}

}  // namespace corvane::store
