/*
 * Sends SQL to a PostgreSQL server with values bound as text parameters, and turns the text that
 * comes back into typed Values by each column's type number. Queries and changes pass through run,
 * which decides whether a savepoint is needed, and then exec, which sends the statement and throws
 * on a bad status. Failures are sorted into exception types by SQLSTATE, so callers can tell a
 * duplicate row from a busy database. begin, commit and rollback keep the transaction flag that
 * run relies on, so transactions must be opened and closed through them and not by SQL text.
 */
#include "store/postgres.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "store/servers.hpp"

namespace corvane::store {

namespace {

// Type numbers of pg_type that results are read by.
constexpr Oid BOOL_OID = 16;
constexpr Oid INT8_OID = 20;
constexpr Oid INT2_OID = 21;
constexpr Oid INT4_OID = 23;
constexpr Oid OID_OID = 26;
constexpr Oid FLOAT4_OID = 700;
constexpr Oid FLOAT8_OID = 701;
constexpr Oid DATE_OID = 1082;
constexpr Oid TIMESTAMP_OID = 1114;
constexpr Oid NUMERIC_OID = 1700;

// libpq's messages end in a line break and may span several lines; collapsing them gives one line
// fit for an exception or a log.
std::string message_of(PGconn* conn) {
    return core::text::collapse_whitespace(PQerrorMessage(conn));
}

// The result may be null when libpq could not build one; the message then comes from the
// connection, and with no SQLSTATE to match the error ends as a plain DatabaseError.
[[noreturn]] void fail(const PGresult* result, PGconn* conn) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string text =
        result ? core::text::collapse_whitespace(PQresultErrorMessage(result)) : message_of(conn);
    if (text.empty())
        text = message_of(conn);
    std::string_view code = state ? state : "";
    if (code == "25006")  // read_only_sql_transaction
        throw std::logic_error("a unit of work opened for reading cannot change the database");
    // Has to be tested before the general class 23 below, which would otherwise take duplicates as
    // a plain IntegrityError.
    if (code == "23505")  // unique_violation
        throw UniqueViolation(text);
    if (code.substr(0, 2) == "23")
        throw IntegrityError(text);
    // Class 22 is bad data, such as 22003 for a number out of range.
    if (code.substr(0, 2) == "22")
        throw DataError(text);
    // Serialization failure, deadlock and lock not available: the statement lost to other work
    // going on at the same time.
    if (code == "40001" || code == "40P01" || code == "55P03")
        throw BusyError(text);
    throw DatabaseError(text);
}

// Accepts the text only if all of it is one int64_t. "12.5" stops at the point and gives nullopt,
// as do empty text and a number too large, so the caller can try another reading.
std::optional<int64_t> whole_number(std::string_view text) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> real_number(std::string_view text) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A value that its type's reader refuses breaks out of the switch to the throw at the end, so it
// is never passed on as text by mistake. Types not listed are handed over as text.
Value read_value(Oid type, std::string_view text) {
    switch (type) {
        case BOOL_OID:
            return Value{text == "t"};
        case INT2_OID:
        case INT4_OID:
        case INT8_OID:
        case OID_OID:
            if (auto n = whole_number(text))
                return Value{*n};
            break;
        case NUMERIC_OID:
            // Sums of whole numbers come back as numeric.
            if (auto n = whole_number(text))
                return Value{*n};
            // "12.50" is not whole, so it becomes the double 12.5. A whole number beyond int64_t
            // also lands here and may lose digits.
            if (auto d = real_number(text))
                return Value{*d};
            break;
        case FLOAT4_OID:
        case FLOAT8_OID:
            if (auto d = real_number(text))
                return Value{*d};
            break;
        case DATE_OID:
            if (auto d = parse_date(text))
                return Value{*d};
            break;
        case TIMESTAMP_OID:
            if (auto t = core::parse_stored_time(text))
                return Value{*t};
            break;
        default:
            return Value{std::string(text)};
    }
    throw DataError(fmt::format("the database gave a value this program cannot read: {}", text));
}

// Values as libpq's text parameters. Numbers, days and times carry their
// type; text is left for the server to infer from where it stands.
struct TextParams {
    std::vector<std::string> texts;
    // Points into texts, so a copy of this struct would still point at the strings of the
    // original.
    std::vector<const char*> values;
    std::vector<Oid> types;

    explicit TextParams(std::span<const Value> params) {
        texts.reserve(params.size());
        for (const Value& v : params) {
            std::visit(
                [&](const auto& x) {
                    using V = std::decay_t<decltype(x)>;
                    // NULL still takes a slot in texts and types, which keeps index i the same
                    // parameter in all three vectors; the loop below turns it into the null
                    // pointer libpq expects. Type 0 leaves the type to the server.
                    if constexpr (std::is_same_v<V, std::monostate>) {
                        texts.emplace_back();
                        types.push_back(0);
                    } else if constexpr (std::is_same_v<V, int64_t>) {
                        texts.push_back(std::to_string(x));
                        types.push_back(INT8_OID);
                    } else if constexpr (std::is_same_v<V, double>) {
                        texts.push_back(fmt::format("{}", x));  // shortest exact form
                        types.push_back(FLOAT8_OID);
                    } else if constexpr (std::is_same_v<V, bool>) {
                        texts.emplace_back(x ? "true" : "false");
                        types.push_back(BOOL_OID);
                    } else if constexpr (std::is_same_v<V, std::string>) {
                        texts.push_back(x);
                        types.push_back(0);
                    } else if constexpr (std::is_same_v<V, Date>) {
                        texts.push_back(format_date(x));
                        types.push_back(DATE_OID);
                    } else {
                        texts.push_back(core::format_stored_time(x));
                        types.push_back(TIMESTAMP_OID);
                    }
                },
                v);
        }
        // Pointers are taken only once texts is complete, because a string that moves may take its
        // characters with it.
        for (std::size_t i = 0; i < params.size(); ++i) {
            values.push_back(std::holds_alternative<std::monostate>(params[i]) ? nullptr
                                                                               : texts[i].c_str());
        }
    }
};

}  // namespace

// The bound texts need to live only until PQexecParams returns, as it waits for the result. The
// final 0 asks for results in text form, which read_value depends on.
pg::ResultHandle PostgresConnection::exec(const std::string& sql, std::span<const Value> params) {
    TextParams bound(params);
    pg::ResultHandle result(PQexecParams(m_conn.get(), sql.c_str(), static_cast<int>(params.size()),
                                         bound.types.data(), bound.values.data(), nullptr, nullptr,
                                         0));
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(result.get(), m_conn.get());
    return result;
}

pg::ResultHandle PostgresConnection::run(const std::string& sql, std::span<const Value> params) {
    // A failed statement spoils a PostgreSQL transaction; the other
    // databases only undo the statement, and writers rely on going on
    // after a row that is already there. A savepoint round each change
    // gives the same here.
    bool guard = m_in_transaction && !core::text::starts_with(sql, "SELECT") &&
                 !core::text::starts_with(sql, "SAVEPOINT") &&
                 !core::text::starts_with(sql, "RELEASE") &&
                 !core::text::starts_with(sql, "ROLLBACK");
    // Outside a transaction SAVEPOINT is itself an error. A SELECT goes unguarded too, so one that
    // fails inside a transaction does spoil it, and a later commit throws.
    if (!guard)
        return exec(sql, params);
    exec("SAVEPOINT corvane_statement", {});
    try {
        pg::ResultHandle result = exec(sql, params);
        // Releasing keeps the change as part of the transaction and stops savepoints from piling
        // up over a long one.
        exec("RELEASE SAVEPOINT corvane_statement", {});
        return result;
    } catch (...) {
        // Calls PQexec directly, since exec would throw here and replace the error that the caller
        // needs to see.
        pg::ResultHandle undo(PQexec(m_conn.get(), "ROLLBACK TO SAVEPOINT corvane_statement"));
        if (undo && PQresultStatus(undo.get()) == PGRES_COMMAND_OK) {
            // ROLLBACK TO undoes the work but leaves the savepoint standing, so it is released
            // separately.
            undo.reset(PQexec(m_conn.get(), "RELEASE SAVEPOINT corvane_statement"));
        }
        throw;
    }
}

// The flag is set only after BEGIN succeeds. A change attempted under READ ONLY comes back as
// 25006, which fail turns into a logic_error.
void PostgresConnection::begin(bool write) {
    exec(write ? "BEGIN" : "BEGIN READ ONLY", {});
    m_in_transaction = true;
}

void PostgresConnection::commit() {
    // Cleared first, so the flag is down even when COMMIT throws.
    m_in_transaction = false;
    pg::ResultHandle result = exec("COMMIT", {});
    // COMMIT of a transaction spoilt by an earlier failure rolls it back
    // and still reports success.
    if (std::string_view(PQcmdStatus(result.get())) == "ROLLBACK")
        throw DatabaseError("the transaction had failed and was rolled back instead of committed");
}

// True means the server confirmed and the connection is idle again, ready for another begin; on
// false it should not be counted on. Uses PQexec because exec can throw.
bool PostgresConnection::rollback() noexcept {
    m_in_transaction = false;
    if (PQstatus(m_conn.get()) != CONNECTION_OK)
        return false;
    pg::ResultHandle result(PQexec(m_conn.get(), "ROLLBACK"));
    return result && PQresultStatus(result.get()) == PGRES_COMMAND_OK &&
           PQtransactionStatus(m_conn.get()) == PQTRANS_IDLE;
}

Rows PostgresConnection::query(const std::string& sql, std::span<const Value> params) {
    pg::ResultHandle result = run(sql, params);
    Rows rows;
    int count = PQntuples(result.get());
    int columns = PQnfields(result.get());
    rows.reserve(count);
    for (int r = 0; r < count; ++r) {
        Row row;
        row.values.reserve(columns);
        for (int c = 0; c < columns; ++c) {
            // PQgetvalue gives an empty string for NULL as well, so only this test tells the two
            // apart.
            if (PQgetisnull(result.get(), r, c)) {
                row.values.emplace_back();
            } else {
                row.values.push_back(read_value(
                    PQftype(result.get(), c),
                    std::string_view(PQgetvalue(result.get(), r, c),
                                     static_cast<std::size_t>(PQgetlength(result.get(), r, c)))));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// PQcmdTuples gives the row count as text, "3" for an UPDATE of three rows, and empty text for
// commands such as CREATE TABLE, which count as 0.
int64_t PostgresConnection::execute(const std::string& sql, std::span<const Value> params) {
    pg::ResultHandle result = run(sql, params);
    return whole_number(PQcmdTuples(result.get())).value_or(0);
}

// The clause is appended to the text, so sql must be an INSERT without a RETURNING or closing
// semicolon of its own, into a table with an id column. An INSERT that adds no row, as ON CONFLICT
// DO NOTHING may, throws here.
int64_t PostgresConnection::insert(const std::string& sql, std::span<const Value> params) {
    Rows rows = query(sql + " RETURNING \"id\"", params);
    if (rows.size() != 1)
        throw DatabaseError("the database gave no id for the new row");
    return rows.front().get<int64_t>(0);
}

std::vector<std::string> PostgresConnection::table_names() {
    Rows rows = query(
        "SELECT \"table_name\" FROM \"information_schema\".\"tables\" WHERE \"table_schema\" = "
        "current_schema() AND \"table_type\" = 'BASE TABLE'",
        {});
    std::vector<std::string> names;
    for (const Row& r : rows)
        names.push_back(r.get<std::string>(0));
    // Sorted here by byte value, so the order does not depend on the server's collation.
    std::sort(names.begin(), names.end());
    return names;
}

// Names come in the table's column order and the match is case-sensitive. An unknown table gives
// an empty list, not an error.
std::vector<std::string> PostgresConnection::column_names(std::string_view table) {
    Rows rows = query(
        "SELECT \"column_name\" FROM \"information_schema\".\"columns\" WHERE \"table_schema\" = "
        "current_schema() AND \"table_name\" = $1 ORDER BY \"ordinal_position\"",
        std::vector<Value>{Value{std::string(table)}});
    std::vector<std::string> names;
    for (const Row& r : rows)
        names.push_back(r.get<std::string>(0));
    return names;
}

std::vector<std::string> PostgresConnection::index_names() {
    Rows rows = query(
        "SELECT \"indexname\" FROM \"pg_catalog\".\"pg_indexes\" WHERE \"schemaname\" = "
        "current_schema()",
        {});
    std::vector<std::string> names;
    for (const Row& r : rows)
        names.push_back(r.get<std::string>(0));
    return names;
}

std::unique_ptr<PostgresConnection> connect_postgres(const ServerParams& p) {
    std::string port = std::to_string(p.port);
    std::string timeout = std::to_string(p.connect_seconds);
    std::vector<const char*> keys;
    std::vector<const char*> values;
    // Keeps only the pointer, so each value must outlive the connect call; that is why port,
    // timeout and the constants are named strings and not temporaries.
    auto add = [&](const char* key, const std::string& value) {
        keys.push_back(key);
        values.push_back(value.c_str());
    };
    static const std::string DISABLE = "disable";
    static const std::string VERIFY_FULL = "verify-full";
    static const std::string VERIFY_CA = "verify-ca";
    static const std::string UTF8 = "UTF8";
    static const std::string UTC = "-c TimeZone=UTC";
    static const std::string APPLICATION = "corvane";
    add("host", p.host);
    add("port", port);
    add("dbname", p.database);
    add("user", p.user);
    // Without this key libpq looks for a password in its own places, such as PGPASSWORD or the
    // password file.
    if (p.password)
        add("password", *p.password);
    if (p.connect_seconds > 0)
        add("connect_timeout", timeout);
    add("client_encoding", UTF8);
    // A timestamp without zone that the server derives from its clock follows the session's zone,
    // so the zone is fixed here.
    add("options", UTC);
    add("application_name", APPLICATION);
    // GSSAPI encryption would not count as TLS for the encryption check.
    add("gssencmode", DISABLE);
    if (p.tls) {
        // verify-full checks the certificate chain and the host name, verify-ca the chain alone.
        add("sslmode", p.tls->check_host ? VERIFY_FULL : VERIFY_CA);
        add("sslrootcert", p.tls->roots_file);
    } else {
        // Stated outright because libpq's default mode would try TLS first.
        add("sslmode", DISABLE);
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // The 0 makes libpq take dbname literally, even if it looks like a connection string.
    pg::ConnHandle conn(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!conn)
        throw DatabaseError("out of memory while connecting to the database server");
    // A failed attempt still gives an object that must be finished; the handle does that while the
    // exception, holding its own copy of the message, leaves.
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw DatabaseError(message_of(conn.get()));
    return std::make_unique<PostgresConnection>(std::move(conn));
}

}  // namespace corvane::store
