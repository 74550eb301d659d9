#pragma once
// The database's own errors, the same kinds on every database. They are not
// sentences for the person: callers that can word a failure catch them and
// say it in their own words; the rest let them pass, and the front end's
// last line of defence shows plain(): on the built-in file, which file and
// why in plain words where the engine's code tells it.

#include <stdexcept>
#include <string>

#include "core/error.hpp"

namespace corvane::store {

// Any failure reported by the database or by the row layer.
class DatabaseError : public core::Failure {
public:
    using core::Failure::Failure;
};

// A unique, foreign-key or not-null constraint refused the change. Writers
// that meet a row already there catch this and treat it as "already there".
class IntegrityError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// A unique constraint (or primary key) refused the row: one like it is
// already there.
class UniqueViolation : public IntegrityError {
public:
    using IntegrityError::IntegrityError;
};

// The database stayed busy (locked by another writer) beyond its wait. On
// the built-in file the text holds "database is locked".
class BusyError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// A value the column cannot hold: text longer than its limit (in code
// points), or a whole number beyond a 32-bit column.
class DataError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

}  // namespace corvane::store
