// The schema of zevirodev.db: 21 tables and 39 named indexes, all created only when missing.
// The database file outlives the engine, so the definitions are a file format.
#pragma once

#include "error.hpp"
#include "storage/db.hpp"

namespace zv::schema {

// The whole schema text, one statement after another.
extern const char* const kSchemaSql;

// Runs the schema as one batch without a transaction: it stops at the first failing statement
// (its error is returned) and the statements before it stay.
Result<void> initialize_schema_raw(db::Connection conn);

}  // namespace zv::schema
