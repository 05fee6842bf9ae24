/*
 * Serves the file methods by reading params into a record, passing its members to the shared file
 * operations and turning what comes back into JSON. The first failure is returned through ZV_TRY,
 * and nothing after it runs. File content travels as UTF-8 text or, on request, as base64, while
 * paths in answers go through a lossy conversion because JSON text must be UTF-8. The four methods
 * that change files share one builder for their answers; the others build their own.
 */
#include "rpc/methods/fs_methods.hpp"

#include "fs/fs_operations.hpp"
#include "json/record.hpp"
#include "storage/zevirodev_records.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

// The params record of each method: the object form by member name, the array form by position
// in declaration order.
namespace zv::fs_params {

struct ReadParams {
  std::string path;
  std::optional<std::string> encoding;
};

// The content member is emptied into a separate string before the record is read, so write works
// with that string and not with this member.
struct WriteParams {
  std::string path;
  std::string content;
  std::optional<std::string> encoding;
  ExecutionContext context;
};

struct ApplyPatchParams {
  std::string path;
  std::string patch;
  ExecutionContext context;
};

// fs_mkdir and fs_delete.
struct PathContextParams {
  std::string path;
  ExecutionContext context;
};

// fs_exists and fs_list_dir.
struct PathParams {
  std::string path;
};

}  // namespace zv::fs_params

namespace zv {

template <>
struct RecordInfo<fs_params::ReadParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{field<&fs_params::ReadParams::path>("path"),
                                            field<&fs_params::ReadParams::encoding>("encoding")};
};

template <>
struct RecordInfo<fs_params::WriteParams> {
  static constexpr std::string_view name = "Params";
  // The order gives the array form its positions: path 0, content 1, encoding 2, context 3.
  static constexpr auto fields = std::tuple{field<&fs_params::WriteParams::path>("path"),
                                            field<&fs_params::WriteParams::content>("content"),
                                            field<&fs_params::WriteParams::encoding>("encoding"),
                                            field<&fs_params::WriteParams::context>("context")};
};

template <>
struct RecordInfo<fs_params::ApplyPatchParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields =
      std::tuple{field<&fs_params::ApplyPatchParams::path>("path"),
                 field<&fs_params::ApplyPatchParams::patch>("patch"),
                 field<&fs_params::ApplyPatchParams::context>("context")};
};

template <>
struct RecordInfo<fs_params::PathContextParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields =
      std::tuple{field<&fs_params::PathContextParams::path>("path"),
                 field<&fs_params::PathContextParams::context>("context")};
};

template <>
struct RecordInfo<fs_params::PathParams> {
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{field<&fs_params::PathParams::path>("path")};
};

}  // namespace zv

namespace zv {

namespace {

constexpr std::string_view kBase64 = "base64";

// The match is exact and case-sensitive. A missing encoding, "utf8" or "BASE64" all count as text.
bool wants_base64(const std::optional<std::string>& encoding) {
  return encoding.has_value() && *encoding == kBase64;
}

// Bytes of a path that are not UTF-8 are altered by the conversion, so the text may not name the
// same file when sent back.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The result of a mutating method; bytes_written is shown only where the method reports it.
Json mutation_result(const FsResult& result, bool with_bytes_written) {
  Json out = Json::object();
  out["success"] = true;
  out["path"] = path_text(result.path);
  // Needs both the caller's wish and a value. Like the two ids below, a missing value leaves the
  // key out instead of writing null.
  if (with_bytes_written && result.bytes_written) out["bytes_written"] = *result.bytes_written;
  if (result.change_id) out["change_id"] = *result.change_id;
  if (result.snapshot_id) out["snapshot_id"] = *result.snapshot_id;
  return out;
}

}  // namespace

FsMethods::FsMethods(std::shared_ptr<FsOperations> operations)
    : operations_(std::move(operations)) {}

Result<Json> FsMethods::read(Json params) const {
  const auto p = ZV_TRY(read_record<fs_params::ReadParams>(params));
  std::string bytes = ZV_TRY(operations_->read(p.path));
  // Base64 can carry any bytes, so this branch comes before the UTF-8 check and skips it.
  if (wants_base64(p.encoding)) {
    return Json{{"content", base64::encode(bytes)}, {"encoding", "base64"}};
  }
  // A JSON string cannot hold bytes that are not UTF-8. A file with the byte 0xFF fails here and
  // can be read only with encoding "base64".
  if (!is_valid_utf8(bytes)) {
    return fail(ZevirodevError::InvalidOperation("File is not valid UTF-8"));
  }
  return Json{{"content", std::move(bytes)}, {"encoding", "utf8"}};
}

Result<Json> FsMethods::write(Json params) const {
  // The content is moved out of the params and on to the file operations, never copied.
  std::string bytes =
      take_text_field<fs_params::WriteParams, &fs_params::WriteParams::content>(params);
  // Comes after the content was taken out, so from here on bytes holds what will be written, not
  // p.content.
  const auto p = ZV_TRY(read_record<fs_params::WriteParams>(params));
  if (wants_base64(p.encoding)) {
    // Decoding happens before the file operations are called, so malformed base64 leaves the file
    // untouched. For example, "aGk=" becomes the two bytes "hi".
    auto decoded = base64::decode(bytes);
    if (!decoded) {
      return fail(ZevirodevError::InvalidOperation("Invalid base64: " + decoded.error()));
    }
    bytes = std::move(*decoded);  // the base64 text is freed here
  }
  const auto result = ZV_TRY(operations_->write(p.path, std::move(bytes), p.context));
  // The one caller that asks for bytes_written; the other mutating methods pass false, which hides
  // it even when the result has a value.
  return mutation_result(result, true);
}

Result<Json> FsMethods::apply_patch(Json params) const {
  const auto p = ZV_TRY(read_record<fs_params::ApplyPatchParams>(params));
  const auto result = ZV_TRY(operations_->apply_patch(p.path, p.patch, p.context));
  return mutation_result(result, false);
}

Result<Json> FsMethods::mkdir(Json params) const {
  const auto p = ZV_TRY(read_record<fs_params::PathContextParams>(params));
  // Not const as in the other methods, because snapshot_id is cleared before the answer is built,
  // which makes mutation_result leave that key out.
  auto result = ZV_TRY(operations_->create_dir(p.path, p.context));
  // The directory call answers only where and whether; its tree is not reported.
  result.snapshot_id.reset();
  return mutation_result(result, false);
}

Result<Json> FsMethods::remove(Json params) const {
  const auto p = ZV_TRY(read_record<fs_params::PathContextParams>(params));
  const auto result = ZV_TRY(operations_->remove(p.path, p.context));
  // Unlike mkdir, the result goes on unchanged, so a snapshot_id appears here when there is one.
  return mutation_result(result, false);
}

Result<Json> FsMethods::exists(Json params) const {
  const auto p = ZV_TRY(read_record<fs_params::PathParams>(params));
  // Both questions yield a plain bool, so only params that cannot be read make this method fail; a
  // missing path is an ordinary answer.
  const bool exists = operations_->exists(p.path);
  const bool is_directory = operations_->is_dir(p.path);
  return Json{{"exists", exists}, {"is_directory", is_directory}};
}

Result<Json> FsMethods::list_dir(Json params) const {
  const auto p = ZV_TRY(read_record<fs_params::PathParams>(params));
  const auto listed = ZV_TRY(operations_->list_dir(p.path));
  Json entries = Json::array();
  for (const auto& entry : listed) {
    entries.push_back(Json{{"is_directory", entry.is_directory},
                           {"name", lossy_utf8(entry.path.filename().native())},
                           {"path", path_text(entry.path)}});
  }
  return Json{{"entries", std::move(entries)}};
}

}  // namespace zv
