// Unified bundles: one snapshot's git bundle and the engine's narrative data in one tar.gz file
// ("git.bundle", then "zevirodev.json"), and the import of such a file through a private
// directory below the archives directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <system_error>
#include <thread>

#include "domains/snapshot_bundles.hpp"
#include "domains/snapshot_domain.hpp"
#include "process/unique_fd.hpp"
#include "shadow_git/gzip_stream.hpp"
#include "shadow_git/tar_export.hpp"
#include "shadow_git/tar_unpack.hpp"
#include "storage/db.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_store.hpp"
#include "trace/zevirodev_bundle.hpp"
#include "util/bounded_channel.hpp"
#include "util/data_directory.hpp"
#include "util/directories.hpp"
#include "util/open_files.hpp"
#include "util/pending_file.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zv {
namespace {

constexpr std::string_view kGitBundleEntry = "git.bundle";
constexpr std::string_view kNarrativeEntry = "zevirodev.json";

VoidResult append_entry_header(GzipFileWriter& out, std::string_view name, std::uint64_t size) {
  return out.write(tar_header_block(name, size, '0', TarChecksumForm::SevenDigitsNul));
}

// Streams the file into the archive as one entry, so a large bundle is never held whole.
VoidResult append_file_entry(GzipFileWriter& out, std::string_view name,
                             const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_io_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_io_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ZV_TRY(append_entry_header(out, name, size));
  std::array<char, 64 * 1024> buffer;
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    if (n == 0) {
      return fail(ZevirodevError::Io(IoError::custom("the bundle file shrank while being read")));
    }
    const auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size - done);
    ZV_TRY(out.write(std::string_view(buffer.data(), static_cast<std::size_t>(take))));
    done += take;
  }
  return out.write_zeros(tar_padding_for(size));
}

// Writes a document on a thread of its own, each member as soon as the export reports it final,
// so that the database thread only reads. Joined, after writing what it was given, by `finish`
// or when destroyed; a failure (running out of memory, say) ends the writing and is kept.
class DocumentThread {
 public:
  DocumentThread(ZevirodevDocumentWriter& document, const ZevirodevDataBundle& bundle)
      : thread_([this, &document, &bundle] {
          while (const std::optional<std::size_t> complete = finals_.receive()) {
            if (failure_) continue;
            try {
              document.write_through(bundle, *complete);
            } catch (const std::exception& e) {
              failure_ = error_of_exception(e);
            }
          }
        }) {}
  DocumentThread(const DocumentThread&) = delete;
  DocumentThread& operator=(const DocumentThread&) = delete;
  ~DocumentThread() { (void)finish(); }

  void final_through(std::size_t complete) { finals_.send(complete); }
  VoidResult finish() {
    finals_.close();
    if (thread_.joinable()) thread_.join();
    if (failure_) return fail(*failure_);
    return {};
  }

 private:
  // Room for every report, so that the database thread never waits on the writer.
  BoundedChannel<std::size_t> finals_{ZevirodevDocumentWriter::kMembers};
  std::optional<ZevirodevError> failure_;
  std::thread thread_;
};

// The narrative data as one entry, written while it is exported: the database thread reads the
// lists in document order, a thread of its own writes each into the text as soon as it is final,
// and the gzip writer's thread compresses the text piece by piece meanwhile. The document's
// size, which the entry's header holds, is known only at the end, so the header is filled in
// afterwards. Returns the document's summary.
Result<ZevirodevDataSummary> append_narrative_entry(GzipFileWriter& out, AsyncDb& db,
                                                    const std::string& environment_id) {
  constexpr std::size_t kPieceSize = 1 << 20;
  ZV_TRY(out.reserve(kTarBlockSize));
  std::uint64_t size = 0;
  ZevirodevDocumentWriter document(kPieceSize, [&](std::string piece) {
    size += piece.size();
    out.write_in_background(std::move(piece));
  });
  // Declared before the thread, so that it outlives what the thread reads on every path.
  ZevirodevDataBundle data;
  DocumentThread writer(document, data);
  const VoidResult exported = db.call([&](db::Connection& conn) {
    return TraceStore::export_zevirodev_data_into(
        conn, environment_id, TraceStore::StoredRecords::KeepWrittenText, data,
        [&](const ZevirodevDataBundle&, std::size_t complete) { writer.final_through(complete); });
  });
  const VoidResult written = writer.finish();
  ZV_TRY(exported);
  ZV_TRY(written);
  document.finish(data);
  ZV_TRY(out.fill_reserved(
      tar_header_block(kNarrativeEntry, size, '0', TarChecksumForm::SevenDigitsNul)));
  ZV_TRY(out.write_zeros(tar_padding_for(size)));
  return ZevirodevDataSummary::of(data);
}

Result<std::string> read_text(int fd) {
  std::string text = ZV_TRY(read_to_end(fd));
  if (!is_valid_utf8(text)) {
    return fail(ZevirodevError::Io(IoError::custom("stream did not contain valid UTF-8")));
  }
  return text;
}

bool status_readable(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One of the two files the import reads from its private folder: none when absent; anything
// but a regular file there (a link is never followed) fails.
Result<std::optional<UniqueFd>> open_member(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_NOFOLLOW);
  if (fd) return std::optional<UniqueFd>(std::move(*fd));
  if (fd.error().kind() == ZevirodevError::Kind::Io && fd.error().io().os_code == ENOENT) {
    return std::optional<UniqueFd>();
  }
  return fail(std::move(fd).error());
}

}  // namespace

Result<ExportUnifiedBundleResult> SnapshotDomain::export_unified_bundle(
    const std::string& snapshot_id, bool incremental,
    const std::optional<std::string>& base_snapshot_id) const {
  // Never committed: removed once the archive holds it, or when the export fails.
  const PendingFile git_bundle(archives_dir_);
  ZV_TRY(write_snapshot_bundle(snapshot_id, incremental, base_snapshot_id, git_bundle));

  const std::filesystem::path output = archives_dir_ / (snapshot_id + "-unified.tar.gz");
  // The bundle above has made the archives directory.
  PendingFile pending(archives_dir_);
  const auto out = ZV_TRY(GzipFileWriter::create(pending.path()));
  ZV_TRY(append_file_entry(*out, kGitBundleEntry, git_bundle.path()));
  const ZevirodevDataSummary summary = ZV_TRY(append_narrative_entry(*out, *db_, environment_id_));
  ZV_TRY(out->write_zeros(2 * kTarBlockSize));
  ZV_TRY(out->finish());
  ZV_TRY(pending.commit(output));
  return ExportUnifiedBundleResult{lossy_utf8(output.native()), snapshot_id, base_snapshot_id,
                                   summary};
}

Result<ImportUnifiedBundleResult> SnapshotDomain::import_unified_bundle(
    const std::string& bundle_path) const {
  if (has_nul_byte(bundle_path)) return fail(nul_path_error());
  if (!status_readable(bundle_path)) return fail(ZevirodevError::FileNotFound(bundle_path));
  OpenedArchive archive = ZV_TRY(OpenedArchive::open(bundle_path));

  // Left in place on every failure below, so what was unpacked can be looked at.
  const std::filesystem::path tmp = archives_dir_ / ("unified-import-" + new_uuid_v4());
  ZV_TRY(ensure_data_folder(archives_dir_));
  ZV_TRY(make_directories(tmp));
  // Two plain files are all the import reads; links could only lead it elsewhere.
  UnpackOptions options;
  options.skip_links = true;
  ZV_TRY(unpack_tar_gz(std::move(archive), tmp, options));
  const std::filesystem::path git_bundle = tmp / kGitBundleEntry;
  const auto narrative = ZV_TRY(open_member(tmp / kNarrativeEntry));
  const auto bundle = ZV_TRY(open_member(git_bundle));

  ImportUnifiedBundleResult result;
  // The narrative rows first: a snapshot both files carry keeps the exporter's row, and the
  // bundle import then only adds its thread and reference name.
  if (narrative) {
    const std::string text = ZV_TRY(read_text(narrative->get()));
    ZevirodevDataBundle data = ZV_TRY(read_record_text<ZevirodevDataBundle>(text));
    result.zevirodev_summary = ZV_TRY(db_->call([data = std::move(data)](db::Connection& conn) {
      return TraceStore::import_zevirodev_data(conn, data);
    }));
    result.zevirodev_imported = true;
  }
  if (bundle) {
    AddBundleResult added = ZV_TRY(add_snapshot_bundle(lossy_utf8(git_bundle.native())));
    result.imported_refs = std::move(added.imported_refs);
    result.snapshot_ids = std::move(added.snapshot_ids);
  }

  std::error_code ignored;
  std::filesystem::remove_all(tmp, ignored);
  return result;
}

}  // namespace zv
