#pragma once
// The one wrapper of the SQLite C API: an owned connection, owned prepared
// statements, and SQLite's failures turned into the store's error kinds.
// Nothing outside src/store calls sqlite3 directly.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace corvane::store::sqlite {

struct DbClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

enum class OpenMode {
    create,     // read and write, making the file when missing
    existing,   // read and write, never making a file
    read_only,  // only reading, never making a file
    // Only reading a file that nothing changes while it is open (on a disk
    // or folder that cannot be written): no locks and no -shm file, and any
    // -wal or -journal file beside it is not read.
    immutable,
};

// Opens the database file at `path`. Every character of the path is taken
// as it is (given to SQLite as a URI only for `immutable`, with every
// character that could mean something there escaped). Throws the store's
// DatabaseError with SQLite's message when it cannot be opened.
DbHandle open(const std::filesystem::path& path, OpenMode mode);

// Throws the DatabaseError kind that matches `code` (IntegrityError for
// constraint failures, BusyError for a busy or locked file), with SQLite's
// message for `db` and `what` in front of it when not empty. A failure of
// the disk or the file carries the plain sentence naming the database's
// file (`file`, else the one `db` has open).
[[noreturn]] void fail(sqlite3* db, int code, std::string_view what = {},
                       const std::filesystem::path& file = {});

// Runs one or more statements that take no parameters and give no rows.
void exec(sqlite3* db, std::string_view sql);

// A prepared statement.
StmtHandle prepare(sqlite3* db, std::string_view sql);

// Copies `from` whole into `to` with SQLite's online backup, a few pages at
// a time so that other connections may go on using `from` meanwhile.
void backup(sqlite3* from, sqlite3* to);

}  // namespace corvane::store::sqlite
