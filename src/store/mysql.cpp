/*
 * Runs SQL through Connector/C prepared statements and converts between the store's values and the
 * library's buffers. connect_mysql() prepares the session; after that query(), execute() and
 * insert() all go through run(), which takes a statement from the cache, binds the values,
 * executes it and reads any rows. Transaction commands go as plain text instead. A failing library
 * call is mostly turned into an exception by fail(), which picks the type from the server's error
 * number. Statements belong to the connection's cache, so a pointer to one is good only until the
 * cache drops it.
 */
#include "store/mysql.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <errmsg.h>
#include <fmt/format.h>

#include "core/text.hpp"
#include "store/servers.hpp"

namespace corvane::store {

namespace {

// Connector/C must be set up once per process before threads use it.
void library_init() {
    // A thread arriving during the first call waits for it to finish, so no handle is made on a
    // library that is half set up.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Never returns. The message is copied into a string of its own before the throw, so it outlives
// the handle it came from; a null or empty one is replaced by a text with the error number.
[[noreturn]] void fail(unsigned int code, const char* message) {
    std::string text = core::text::collapse_whitespace(message ? message : "");
    if (text.empty())
        text = "the database server reported error " + std::to_string(code);
    switch (code) {
        // begin(false) opens a READ ONLY transaction, so this number means the calling code tried
        // to write in a reading unit of work: an error in the program, not in the data.
        case 1792:  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
            throw std::logic_error("a unit of work opened for reading cannot change the database");
        case 1022:  // ER_DUP_KEY
        case 1062:  // ER_DUP_ENTRY
        case 1557:  // ER_FOREIGN_DUPLICATE_KEY
        case 1586:  // ER_DUP_ENTRY_WITH_KEY_NAME
            throw UniqueViolation(text);
        case 1048:  // ER_BAD_NULL_ERROR
        case 1364:  // ER_NO_DEFAULT_FOR_FIELD
        case 1451:  // ER_ROW_IS_REFERENCED_2
        case 1452:  // ER_NO_REFERENCED_ROW_2
        case 1216:  // ER_NO_REFERENCED_ROW
        case 1217:  // ER_ROW_IS_REFERENCED
            throw IntegrityError(text);
        // After a deadlock the server has already rolled back the whole transaction, while a lock
        // wait timeout by default undoes only the statement. Repeating just the failed statement
        // is therefore not enough in both cases.
        case 1205:  // ER_LOCK_WAIT_TIMEOUT
        case 1213:  // ER_LOCK_DEADLOCK
            throw BusyError(text);
        case 1264:  // ER_WARN_DATA_OUT_OF_RANGE
        case 1292:  // ER_TRUNCATED_WRONG_VALUE
        case 1366:  // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD
        case 1406:  // ER_DATA_TOO_LONG
        case 1365:  // ER_DIVISION_BY_ZERO
            throw DataError(text);
        default:
            throw DatabaseError(text);
    }
}

[[noreturn]] void fail(MYSQL* m) {
    fail(mysql_errno(m), mysql_error(m));
}
// Errors of the mysql_stmt_ calls are read from the statement, not from the connection.
[[noreturn]] void fail(MYSQL_STMT* s) {
    fail(mysql_stmt_errno(s), mysql_stmt_error(s));
}

MYSQL_TIME to_mysql_time(const Date& d) {
    MYSQL_TIME t{};
    t.year = static_cast<unsigned>(int(d.year()));
    t.month = unsigned(d.month());
    t.day = unsigned(d.day());
    t.time_type = MYSQL_TIMESTAMP_DATE;
    return t;
}

MYSQL_TIME to_mysql_time(const TimePoint& p) {
    using namespace std::chrono;
    // Rounds down rather than towards zero, so the remainder is never negative: one second before
    // 1970 becomes 1969-12-31 and 23:59:59.
    auto day = floor<days>(p);
    year_month_day ymd{day};
    hh_mm_ss<microseconds> hms{p - day};
    MYSQL_TIME t{};
    t.year = static_cast<unsigned>(int(ymd.year()));
    t.month = unsigned(ymd.month());
    t.day = unsigned(ymd.day());
    t.hour = static_cast<unsigned>(hms.hours().count());
    t.minute = static_cast<unsigned>(hms.minutes().count());
    t.second = static_cast<unsigned>(hms.seconds().count());
    t.second_part = static_cast<unsigned long>(hms.subseconds().count());
    t.time_type = MYSQL_TIMESTAMP_DATETIME;
    return t;
}

// Empty for a day that is not in the calendar, such as 0000-00-00 or 2023-02-30. Only the year,
// month and day are read, so it serves dates and date-times alike.
std::optional<Date> to_date(const MYSQL_TIME& t) {
    Date d{std::chrono::year{static_cast<int>(t.year)}, std::chrono::month{t.month},
           std::chrono::day{t.day}};
    if (!d.ok())
        return std::nullopt;
    return d;
}

// The buffers one statement's values are bound from.
struct ParamBuffers {
    std::vector<MYSQL_BIND> binds;
    std::vector<int64_t> numbers;
    std::vector<double> reals;
    // Not a vector of bool, which packs its elements and has no address to bind for each.
    std::vector<signed char> flags;
    std::vector<MYSQL_TIME> times;

    // The binds point into the vectors here and into the caller's strings, so both this object and
    // the parameters must live, unmoved, until the statement has been executed.
    explicit ParamBuffers(std::span<const Value> params) {
        binds.resize(params.size());
        // Room for every parameter is taken first: a push_back that had to reallocate would leave
        // the addresses already stored in the binds dangling.
        numbers.reserve(params.size());
        reals.reserve(params.size());
        flags.reserve(params.size());
        times.reserve(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = binds[i];
            std::memset(&b, 0, sizeof b);
            std::visit(
                [&](const auto& x) {
                    using V = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<V, std::monostate>) {
                        b.buffer_type = MYSQL_TYPE_NULL;
                    } else if constexpr (std::is_same_v<V, int64_t>) {
                        numbers.push_back(x);
                        b.buffer_type = MYSQL_TYPE_LONGLONG;
                        b.buffer = &numbers.back();
                    } else if constexpr (std::is_same_v<V, double>) {
                        reals.push_back(x);
                        b.buffer_type = MYSQL_TYPE_DOUBLE;
                        b.buffer = &reals.back();
                    } else if constexpr (std::is_same_v<V, bool>) {
                        flags.push_back(x ? 1 : 0);
                        b.buffer_type = MYSQL_TYPE_TINY;
                        b.buffer = &flags.back();
                    } else if constexpr (std::is_same_v<V, std::string>) {
                        b.buffer_type = MYSQL_TYPE_STRING;
                        // The text is bound where it lies, without a copy. The cast only satisfies
                        // the C interface, as the library reads parameter buffers and does not
                        // write them.
                        b.buffer = const_cast<char*>(x.data());
                        b.buffer_length = x.size();
                    } else {
                        // Date and TimePoint end up here, and overloading picks the conversion.
                        // Any other type added to Value would fail to compile until it has one.
                        times.push_back(to_mysql_time(x));
                        b.buffer_type =
                            std::is_same_v<V, Date> ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
                        b.buffer = &times.back();
                    }
                },
                params[i]);
        }
    }
};

// One column of a result as it is fetched.
struct ResultColumn {
    enum class Kind { number, real, date, time, text } kind = Kind::text;
    int64_t number = 0;
    double real = 0;
    MYSQL_TIME time{};
    std::string text;
    // The value's full length in bytes, even when the buffer holds less of it; comparing the two
    // shows whether a text was cut.
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

// Picks the buffer a column is fetched into. Integers of all widths share one 64-bit buffer, and
// the library does the widening.
ResultColumn::Kind kind_of(const MYSQL_FIELD& field) {
    switch (field.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
        case MYSQL_TYPE_BIT:
            return ResultColumn::Kind::number;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
            return ResultColumn::Kind::real;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            return ResultColumn::Kind::date;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            return ResultColumn::Kind::time;
        default:
            return ResultColumn::Kind::text;  // texts, and decimals read from their digits
    }
}

// Whole decimals become integers, others doubles: "12" gives 12, while "12.50" stops the first
// parse at the point and gives 12.5. A whole number too large for 64 bits also falls through to
// double and may lose digits. The server gives sums of integers as decimals, so this keeps such
// totals whole.
Value decimal_value(const std::string& text) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && ptr == text.data() + text.size())
        return Value{n};
    double d = 0;
    auto [dptr, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (dec == std::errc() && dptr == text.data() + text.size())
        return Value{d};
    throw DataError("the database gave a number this program cannot read: " + text);
}

}  // namespace

MysqlConnection::~MysqlConnection() {
    m_statements.clear();  // before the handle they belong to
}

// For commands that give no rows: no result is collected here, and an uncollected one would block
// the next command on the connection.
void MysqlConnection::simple(const char* sql) {
    if (mysql_query(m_handle.get(), sql) != 0)
        fail(m_handle.get());
}

void MysqlConnection::begin(bool write) {
    simple(write ? "START TRANSACTION READ WRITE" : "START TRANSACTION READ ONLY");
}

void MysqlConnection::commit() {
    simple("COMMIT");
}

// Reports failure by its result, since an exception leaving a noexcept function would end the
// program.
bool MysqlConnection::rollback() noexcept {
    return mysql_query(m_handle.get(), "ROLLBACK") == 0;
}

// Returns a borrowed pointer. A later call with a new text may empty the cache and close the
// statement, so use it before preparing another.
MYSQL_STMT* MysqlConnection::statement(const std::string& sql) {
    auto found = m_statements.find(sql);
    if (found != m_statements.end())
        return found->second.get();
    // A full cache is emptied as a whole. The lookup comes first, so asking for a cached statement
    // never causes this.
    if (m_statements.size() >= MAX_CACHED)
        m_statements.clear();
    my::StmtHandle stmt(mysql_stmt_init(m_handle.get()));
    if (!stmt)
        fail(m_handle.get());
    // Prepared before it enters the cache, so a text the server refuses is never kept.
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0)
        fail(stmt.get());
    return m_statements.emplace(sql, std::move(stmt)).first->second.get();
}

// The caller may read the affected rows or the new id from the returned statement. `rows` must not
// be null when the statement gives a result, as each row is appended to it.
MYSQL_STMT* MysqlConnection::run(const std::string& sql, std::span<const Value> params,
                                 Rows* rows) {
    MYSQL_STMT* stmt = statement(sql);
    // The bind call takes no count and reads as many binds as the statement has markers, so a
    // shorter list would be read past its end.
    if (mysql_stmt_param_count(stmt) != params.size())
        throw std::logic_error("the statement takes another number of values: " + sql);
    ParamBuffers bound(params);
    if (!params.empty() && mysql_stmt_bind_param(stmt, bound.binds.data()) != 0)
        fail(stmt);
    if (mysql_stmt_execute(stmt) != 0) {
        // Number and message are copied first, because erasing the statement from the cache closes
        // it and frees its error text.
        unsigned int code = mysql_stmt_errno(stmt);
        std::string message = mysql_stmt_error(stmt);
        // A statement prepared on a connection that has since dropped
        // cannot be used again.
        if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR)
            m_statements.erase(sql);
        fail(code, message.c_str());
    }

    my::ResultHandle meta(mysql_stmt_result_metadata(stmt));
    if (!meta) {
        // Absent metadata has two meanings. No columns means a statement such as an UPDATE, which
        // is finished here; any columns mean that reading the metadata failed.
        if (mysql_stmt_field_count(stmt) != 0)
            fail(stmt);
        return stmt;
    }
    unsigned int count = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    // Both vectors get their final size at once, since the binds hold addresses inside the
    // columns. The same buffers are then reused for every row.
    std::vector<ResultColumn> columns(count);
    std::vector<MYSQL_BIND> binds(count);
    constexpr unsigned long START = 64;
    for (unsigned int i = 0; i < count; ++i) {
        ResultColumn& c = columns[i];
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        c.kind = kind_of(fields[i]);
        b.is_null = &c.is_null;
        b.error = &c.error;
        b.length = &c.length;
        switch (c.kind) {
            case ResultColumn::Kind::number:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &c.number;
                b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
                break;
            case ResultColumn::Kind::real:
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &c.real;
                break;
            case ResultColumn::Kind::date:
            case ResultColumn::Kind::time:
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &c.time;
                break;
            case ResultColumn::Kind::text:
                // The buffer keeps these 64 bytes for the whole result. Longer values are fetched
                // separately below, so the bound address never changes.
                c.text.resize(START);
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = c.text.data();
                b.buffer_length = START;
                break;
        }
    }
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0)
        fail(stmt);
    // Frees the result on every way out, exceptions included. The statement stays cached, and a
    // result left half read would get in the way of its next use.
    struct Done {
        MYSQL_STMT* stmt;
        ~Done() { mysql_stmt_free_result(stmt); }
    } done{stmt};

    for (;;) {
        int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA)
            break;
        // Only 1 is a failure. MYSQL_DATA_TRUNCATED passes on purpose, as a text longer than its
        // buffer can cause it and is read in full below.
        if (rc == 1)
            fail(stmt);
        Row row;
        row.values.reserve(count);
        for (unsigned int i = 0; i < count; ++i) {
            ResultColumn& c = columns[i];
            // Checked before the buffer is looked at, since for a null the buffer may still hold
            // the previous row's value.
            if (c.is_null) {
                row.values.emplace_back();
                continue;
            }
            switch (c.kind) {
                case ResultColumn::Kind::number:
                    row.values.emplace_back(c.number);
                    break;
                case ResultColumn::Kind::real:
                    row.values.emplace_back(c.real);
                    break;
                case ResultColumn::Kind::date: {
                    auto d = to_date(c.time);
                    if (!d)
                        throw DataError("the database gave a day this program cannot read");
                    row.values.emplace_back(*d);
                    break;
                }
                case ResultColumn::Kind::time: {
                    auto d = to_date(c.time);
                    if (!d)
                        throw DataError("the database gave a time this program cannot read");
                    using namespace std::chrono;
                    // No zone is applied to the parts. The session runs at +00:00, so TIMESTAMP
                    // columns arrive in UTC.
                    row.values.emplace_back(TimePoint{sys_days{*d}} + hours{c.time.hour} +
                                            minutes{c.time.minute} + seconds{c.time.second} +
                                            microseconds{c.time.second_part});
                    break;
                }
                case ResultColumn::Kind::text: {
                    std::string value;
                    // A text of 200 bytes reports length 200 against a buffer of 64 and is fetched
                    // again; one of exactly 64 bytes fits, as no terminator is needed.
                    if (c.length > binds[i].buffer_length) {
                        // Longer than the buffer: fetch the whole value.
                        value.resize(c.length);
                        MYSQL_BIND whole;
                        std::memset(&whole, 0, sizeof whole);
                        whole.buffer_type = MYSQL_TYPE_STRING;
                        whole.buffer = value.data();
                        whole.buffer_length = c.length;
                        unsigned long got = 0;
                        whole.length = &got;
                        // Offset 0 reads the value again from its start, so the part already in
                        // the small buffer is not needed. This works only while the row is the
                        // current one, before the next fetch.
                        if (mysql_stmt_fetch_column(stmt, &whole, i, 0) != 0)
                            fail(stmt);
                    } else {
                        value.assign(c.text.data(), c.length);
                    }
                    // Decimals share the text buffer, so the server's type, not the kind, tells
                    // them apart.
                    if (fields[i].type == MYSQL_TYPE_NEWDECIMAL ||
                        fields[i].type == MYSQL_TYPE_DECIMAL) {
                        row.values.push_back(decimal_value(value));
                    } else {
                        row.values.emplace_back(std::move(value));
                    }
                    break;
                }
            }
        }
        rows->push_back(std::move(row));
    }
    return stmt;
}

Rows MysqlConnection::query(const std::string& sql, std::span<const Value> params) {
    Rows rows;
    run(sql, params, &rows);
    return rows;
}

// For an UPDATE this counts the rows matched, because of the flag given at connection.
int64_t MysqlConnection::execute(const std::string& sql, std::span<const Value> params) {
    Rows ignored;
    MYSQL_STMT* stmt = run(sql, params, &ignored);
    my_ulonglong changed = mysql_stmt_affected_rows(stmt);
    // The library gives its largest unsigned value when it has no count to report; that becomes 0,
    // not -1.
    return changed == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(changed);
}

// The id is 0 when the statement generated none, and the first one when it inserted several rows.
int64_t MysqlConnection::insert(const std::string& sql, std::span<const Value> params) {
    Rows ignored;
    MYSQL_STMT* stmt = run(sql, params, &ignored);
    return static_cast<int64_t>(mysql_stmt_insert_id(stmt));
}

// Views are left out, and only the connected database is searched.
std::vector<std::string> MysqlConnection::table_names() {
    Rows rows = query(
        "SELECT `table_name` FROM `information_schema`.`tables` WHERE `table_schema` = "
        "DATABASE() AND `table_type` = 'BASE TABLE'",
        {});
    std::vector<std::string> names;
    for (const Row& r : rows)
        names.push_back(r.get<std::string>(0));
    // Sorted here by bytes, so the order does not depend on the server's collation.
    std::sort(names.begin(), names.end());
    return names;
}

// Names come in the table's own column order. An unknown table gives an empty list, not an error.
std::vector<std::string> MysqlConnection::column_names(std::string_view table) {
    Rows rows = query(
        "SELECT `column_name` FROM `information_schema`.`columns` WHERE `table_schema` = "
        "DATABASE() AND `table_name` = ? ORDER BY `ordinal_position`",
        std::vector<Value>{Value{std::string(table)}});
    std::vector<std::string> names;
    for (const Row& r : rows)
        names.push_back(r.get<std::string>(0));
    return names;
}

// The server lists one row per indexed column, so DISTINCT folds them; the "PRIMARY" of all the
// tables becomes a single entry.
std::vector<std::string> MysqlConnection::index_names() {
    Rows rows = query(
        "SELECT DISTINCT `index_name` FROM `information_schema`.`statistics` WHERE "
        "`table_schema` = DATABASE()",
        {});
    std::vector<std::string> names;
    for (const Row& r : rows)
        names.push_back(r.get<std::string>(0));
    return names;
}

// The options must be set before mysql_real_connect(), which acts on them. The handle is owned
// from the start, so each throw below also closes it.
std::unique_ptr<MysqlConnection> connect_mysql(const ServerParams& p) {
    library_init();
    my::Handle handle(mysql_init(nullptr));
    if (!handle)
        throw DatabaseError("out of memory while connecting to the database server");
    MYSQL* m = handle.get();
    // The URL names a host and port: never a local socket instead.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    // A server may not ask for this computer's files.
    my_bool off = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Zero or less leaves the library's own time limit in place.
    if (p.connect_seconds > 0) {
        unsigned int seconds = static_cast<unsigned int>(p.connect_seconds);
        mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    }
    if (p.tls) {
        // The roots are always named, so the chain is always checked. The
        // host name is checked too, even when only the certificate was
        // asked for: without that check Connector/C sends the user name and
        // password response in the clear to a server that offers no TLS,
        // and anyone in between could pass it on to the real server.
        my_bool on = 1;
        mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(m, MYSQL_OPT_SSL_CA, p.tls->roots_file.c_str());
        mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    }
    const char* password = p.password ? p.password->c_str() : nullptr;
    // With CLIENT_FOUND_ROWS an update that sets three rows to the values they already hold
    // reports 3. Without it the server would report 0, as if no row had matched.
    if (!mysql_real_connect(m, p.host.c_str(), p.user.c_str(), password, p.database.c_str(),
                            static_cast<unsigned int>(p.port), nullptr, CLIENT_FOUND_ROWS)) {
        fail(m);
    }
    // Only ownership moves: `m` still points to the same handle, now held by the connection, so it
    // can be used below.
    auto connection = std::make_unique<MysqlConnection>(std::move(handle));
    // Strict values, "||" joining texts as on the other databases, and UTC
    // for the server's own clock functions.
    if (mysql_query(m,
                    "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE,"
                    "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION,PIPES_AS_CONCAT', "
                    "time_zone = '+00:00'") != 0) {
        fail(m);
    }
    return connection;
}

}  // namespace corvane::store
