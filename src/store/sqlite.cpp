/*
 * Opens SQLite databases, runs plain SQL on them, prepares statements and copies one database into
 * another. Failures meet in raise, which picks the exception type from the result code; most reach
 * it through fail, while exec and backup call it directly with a message they already hold.
 * plain_of supplies the sentence meant for a person, and raise attaches it only to the general
 * DatabaseError. Extended result codes must be on for a connection, since raise tells a duplicate
 * key from other constraint failures by them.
 */
#include "store/sqlite.hpp"

#include <cerrno>
#include <string>

#include "core/error.hpp"
#include "store/errors.hpp"

namespace corvane::store::sqlite {

namespace {

// "file:" and the absolute path with everything but letters, digits, "/"
// and "-._~" percent-escaped, then the immutable parameter.
std::string immutable_uri(const std::filesystem::path& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : std::filesystem::absolute(path).string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' || c == '_' ||
                           c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 0x0f];
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

DbHandle open(const std::filesystem::path& path, OpenMode mode) {
    // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one
    // handle at the same time.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    std::string name = path.string();
    switch (mode) {
        case OpenMode::create:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            break;
        case OpenMode::existing:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case OpenMode::read_only:
            flags |= SQLITE_OPEN_READONLY;
            break;
        case OpenMode::immutable:
            flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
            name = immutable_uri(path);
            break;
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails, and it must still be closed, so
    // it is owned before rc is looked at. The handle also holds the error message that fail reads;
    // it is null only when memory ran out.
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
        if (!db)
            throw DatabaseError("unable to open database file: out of memory");
        fail(db.get(), rc, "unable to open database file " + path.string(), path);
    }
    sqlite3_extended_result_codes(db.get(), 1);
    return db;
}

namespace {

// The failure said for a person: which file, and why where the code tells
// it; empty for the kinds a caller words itself (busy, constraints) and for
// a database that is no file.
std::string plain_of(sqlite3* db, int code, std::string file) {
    if (file.empty() && db) {
        // An in-memory or temporary database has no file name, which leaves `file` empty and ends
        // in no sentence.
        const char* named = sqlite3_db_filename(db, "main");
        file = named ? named : "";
    }
    if (file.empty())
        return {};
    // The system's own errno, kept by SQLite for the call that failed.
    const int err = db ? sqlite3_system_errno(db) : 0;
    std::string doing = "write";
    std::string reason;
    // The low byte is the primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff gives 10,
    // SQLITE_IOERR. The full code is still needed below to tell reading from writing.
    switch (code & 0xff) {
        case SQLITE_FULL:
            reason = core::plain_reason(ENOSPC);
            break;
        case SQLITE_READONLY:
            reason = err == EROFS ? core::plain_reason(EROFS) : "it can only be read";
            break;
        case SQLITE_IOERR:
            if (code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ)
                doing = "read";
            reason = err != 0 ? core::plain_reason(err) : core::plain_reason(EIO);
            break;
        case SQLITE_CANTOPEN:
            doing = "open";
            reason = err != 0 ? core::plain_reason(err) : "it or its folder cannot be reached";
            break;
        case SQLITE_CORRUPT:
            doing = "read";
            reason = "the file is damaged";
            break;
        case SQLITE_NOTADB:
            doing = "read";
            reason = "it is not a database file";
            break;
        case SQLITE_NOMEM:
            doing = "use";
            reason = core::plain_reason(ENOMEM);
            break;
        case SQLITE_PERM:
        case SQLITE_AUTH:
            doing = "use";
            reason = core::plain_reason(EACCES);
            break;
        default:
            return {};
    }
    return "Could not " + doing + " " + file + ": " + reason + ".";
}

[[noreturn]] void raise(int code, const std::string& message, const std::string& plain) {
    // Tested on the full code before the mask: a unique failure is 2067, which the mask would
    // reduce to 19, the same as every other constraint failure.
    if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
        throw UniqueViolation(message);
    switch (code & 0xff) {
        case SQLITE_CONSTRAINT:
            throw IntegrityError(message);
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            throw BusyError(message);
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
            throw DataError(message);
        default:
            throw DatabaseError(message, plain);
    }
}

}  // namespace

// SQLite keeps the message of the latest call on `db`, so this has to run before anything else
// uses that connection. Without a connection the general text for `code` is used.
void fail(sqlite3* db, int code, std::string_view what, const std::filesystem::path& file) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (!what.empty())
        message = std::string(what) + ": " + message;
    raise(code, message, plain_of(db, code, file.string()));
}

void exec(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view does not promise. It stops at the
    // first statement that fails; outside a transaction, the ones before it stay done.
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        // The message belongs to SQLite and is freed here, after it was copied and before raise
        // leaves by throwing.
        sqlite3_free(error);
        raise(rc, message, plain_of(db, rc, {}));
    }
}

StmtHandle prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so `sql` needs no terminating zero. Only its first statement is
    // compiled, and text holding no statement gives a null handle without an error. PERSISTENT
    // tells SQLite that the statement will be kept and reused.
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK)
        fail(db, rc);
    return stmt;
}

void backup(sqlite3* from, sqlite3* to) {
    struct Finish {
        void operator()(sqlite3_backup* b) const noexcept { sqlite3_backup_finish(b); }
    };
    std::unique_ptr<sqlite3_backup, Finish> job(sqlite3_backup_init(to, "main", from, "main"));
    // SQLite records a failed start on the destination connection, hence `to` and not `from`.
    if (!job)
        fail(to, sqlite3_errcode(to), "backup");
    // A busy source is waited for as long as the busy wait of a connection.
    int busy_waits = 0;
    for (;;) {
        int rc = sqlite3_backup_step(job.get(), 256);
        if (rc == SQLITE_DONE)
            break;
        if (rc == SQLITE_OK)
            continue;
        // The count covers the whole copy and is not reset by progress: at most 249 sleeps of 20
        // ms, just under 5 seconds.
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++busy_waits < 250) {
            sqlite3_sleep(20);
            continue;
        }
        raise(rc, std::string("backup: ") + sqlite3_errstr(rc), plain_of(to, rc, {}));
    }
    // Finished by hand to get its result, which the deleter would discard. release() gives up
    // ownership first, so the job is not finished twice.
    int rc = sqlite3_backup_finish(job.release());
    if (rc != SQLITE_OK)
        fail(to, rc, "backup");
}

}  // namespace corvane::store::sqlite
