/*
 * Sets the thread and reference name of an existing snapshot row, leaving its other columns alone.
 */
#include "domains/snapshot_rows.hpp"

namespace zv {
namespace {

constexpr const char* kSetThreadAndRef =
    "UPDATE snapshots SET thread_id = ?, git_ref = ? WHERE id = ?";

}  // namespace

std::expected<void, SqliteError> set_thread_and_ref(db::Connection conn, const std::string& id,
                                                    const std::string& thread_id,
                                                    const std::string& git_ref) {
  // Values follow the statement's placeholders, not the parameter list: id goes last.
  return db::binding_result(db::execute(conn, kSetThreadAndRef, thread_id, git_ref, id));
}

}  // namespace zv
