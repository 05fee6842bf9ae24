// What the snapshot operations write to a snapshot row after inserting it.
#pragma once

#include <expected>
#include <string>

#include "storage/db.hpp"
#include "storage/sqlite.hpp"

namespace zv {

// Files the snapshot row under its thread and reference name.
std::expected<void, SqliteError> set_thread_and_ref(db::Connection conn, const std::string& id,
                                                    const std::string& thread_id,
                                                    const std::string& git_ref);

}  // namespace zv
