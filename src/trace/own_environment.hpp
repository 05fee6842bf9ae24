// The engine's own `environments` row. Every execution trace names its environment, and with
// foreign keys enforced a trace opens only when that row exists; so start-up registers the
// engine's environment once the database is open, keeping a row that is already there (one
// written by an import, say).
#pragma once

#include <string>

#include "error.hpp"

namespace zv {

class AsyncDb;

// Inserts (id, name = id, mode "remote" or "local", now, now, "active") unless a row with the
// id exists.
VoidResult register_own_environment(AsyncDb& db, const std::string& environment_id, bool remote);

}  // namespace zv
