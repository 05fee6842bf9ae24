#include "shadow_git/unpack_journal_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "shadow_git/tree_names.hpp"
#include "util/data_directory.hpp"
#include "util/file_replacement.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

// The form's magic, its version the seventh byte: a journal of another form is not read.
constexpr char kMagic[8] = {'Z', 'V', 'J', 'R', 'N', 'L', '2', '\n'};
// Larger than the journal of any import: such a file is not read at all.
constexpr std::uint64_t kLargestJournal = std::uint64_t{1} << 30;
// Deeper than any path the system takes (each name one byte and a "/").
constexpr std::size_t kDeepestFolder = PATH_MAX / 2;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_bytes(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void put_identity(std::string& out, const EntryIdentity& id) {
  put_u64(out, id.device);
  put_u64(out, id.inode);
  put_u64(out, id.size);
  put_u64(out, static_cast<std::uint64_t>(id.mtime_sec));
  put_u64(out, static_cast<std::uint64_t>(id.mtime_nsec));
  put_u32(out, id.mode);
  put_u32(out, id.uid);
  put_u32(out, id.gid);
}

void put_time(std::string& out, const struct timespec& t) {
  put_u64(out, static_cast<std::uint64_t>(t.tv_sec));
  put_u64(out, static_cast<std::uint64_t>(t.tv_nsec));
}

// The length and CRC before the payload that `out` holds from `start + 8` on.
void seal(std::string& out, std::size_t start) {
  const std::string_view payload = std::string_view(out).substr(start + 8);
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  const std::uint32_t crc = crc_of(payload);
  for (int i = 0; i < 4; ++i) {
    out[start + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    out[start + 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  }
}

void encode(std::string& out, const JournalRecord& r) {
  const std::size_t start = out.size();
  put_u32(out, 0);  // length and CRC, filled in by seal
  put_u32(out, 0);
  out.push_back(static_cast<char>(r.kind));
  put_u64(out, r.folder);
  put_u64(out, r.parent);
  put_bytes(out, r.name);
  put_bytes(out, r.other);
  put_identity(out, r.identity);
  put_identity(out, r.aside);
  put_time(out, r.change_time);
  put_u32(out, r.old_mode);
  put_u32(out, r.new_mode);
  for (const auto& t : r.old_times) put_time(out, t);
  seal(out, start);
}

void encode_header(std::string& out, const JournalHeader& h) {
  const std::size_t start = out.size();
  put_u32(out, 0);
  put_u32(out, 0);
  out.push_back(static_cast<char>(JournalRecord::Kind::Header));
  put_bytes(out, h.safety_id);
  put_bytes(out, h.safety_tree);
  put_u64(out, h.workspace_device);
  put_u64(out, h.workspace_inode);
  put_bytes(out, h.workspace_path);
  seal(out, start);
}

// Reads a payload's fields in order; any read past its end marks it bad.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  bool bad() const { return bad_; }
  std::uint64_t u(int width) {
    if (bytes_.size() < static_cast<std::size_t>(width)) {
      bad_ = true;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    }
    bytes_.remove_prefix(static_cast<std::size_t>(width));
    return v;
  }
  std::string text() {
    const std::uint64_t n = u(4);
    if (bad_ || bytes_.size() < n) {
      bad_ = true;
      return {};
    }
    std::string out(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view bytes_;
  bool bad_ = false;
};

// Copies `bytes` to `to`, the whole of it stored before anything after it (a signal is what
// stops the process, and a kill lands between two instructions: what a thread stored before one
// is in the pages, in program order, so a compiler barrier is all it takes).
void store_in_order(char* to, std::string_view bytes) {
  std::memcpy(to, bytes.data(), bytes.size());
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Copies the records `bytes` holds to `to` one by one, each one's head (its length and CRC, 8
// bytes) in one store before its payload. A memcpy of many bytes may store them in any order, so
// a kill during one record's copy could leave its head zero with its payload partly written, or
// the next record's head before this payload: data after what the reader takes for a torn
// record, which it takes for damage. This way a kill leaves whole records, then at most one
// whose head is whole and payload partly written, then zeros.
void store_records(char* to, std::string_view bytes) {
  while (bytes.size() >= 8) {
    Fields head(bytes.substr(0, 8));
    const std::size_t size = std::min<std::size_t>(8 + head.u(4), bytes.size());
    std::memcpy(to, bytes.data(), 8);  // a constant 8 bytes: one store
    std::atomic_signal_fence(std::memory_order_seq_cst);
    store_in_order(to + 8, bytes.substr(8, size - 8));
    to += size;
    bytes.remove_prefix(size);
  }
}

EntryIdentity get_identity(Fields& f) {
  EntryIdentity id;
  id.device = f.u(8);
  id.inode = f.u(8);
  id.size = f.u(8);
  id.mtime_sec = static_cast<std::int64_t>(f.u(8));
  id.mtime_nsec = static_cast<std::int64_t>(f.u(8));
  id.mode = static_cast<std::uint32_t>(f.u(4));
  id.uid = static_cast<std::uint32_t>(f.u(4));
  id.gid = static_cast<std::uint32_t>(f.u(4));
  return id;
}

struct timespec get_time(Fields& f) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(f.u(8));
  t.tv_nsec = static_cast<long>(f.u(8));
  return t;
}

std::optional<JournalRecord> decode(std::string_view payload) {
  Fields f(payload);
  JournalRecord r;
  const auto kind = f.u(1);
  if (kind <= static_cast<std::uint64_t>(JournalRecord::Kind::Header) ||
      kind > static_cast<std::uint64_t>(JournalRecord::Kind::Undone)) {
    return std::nullopt;
  }
  r.kind = static_cast<JournalRecord::Kind>(kind);
  r.folder = f.u(8);
  r.parent = f.u(8);
  r.name = f.text();
  r.other = f.text();
  r.identity = get_identity(f);
  r.aside = get_identity(f);
  r.change_time = get_time(f);
  r.old_mode = static_cast<std::uint32_t>(f.u(4));
  r.new_mode = static_cast<std::uint32_t>(f.u(4));
  for (auto& t : r.old_times) t = get_time(f);
  if (f.bad()) return std::nullopt;
  return r;
}

std::optional<JournalHeader> decode_header(std::string_view payload) {
  Fields f(payload);
  if (f.u(1) != static_cast<std::uint64_t>(JournalRecord::Kind::Header)) return std::nullopt;
  JournalHeader h;
  h.safety_id = f.text();
  h.safety_tree = f.text();
  h.workspace_device = f.u(8);
  h.workspace_inode = f.u(8);
  h.workspace_path = f.text();
  if (f.bad()) return std::nullopt;
  return h;
}

// Why the step breaks the name rules, if it does.
std::optional<std::string> name_rule_broken(const JournalRecord& r) {
  using Kind = JournalRecord::Kind;
  bool named = false;
  bool hidden = false;
  switch (r.kind) {
    case Kind::Writing:
      hidden = true;
      break;
    case Kind::Replace:
    case Kind::SetAside:
    case Kind::MovingIn:
      named = hidden = true;
      break;
    case Kind::Made:
    case Kind::MadeLink:
    case Kind::MadeFolder:
    case Kind::MakingFolder:
    case Kind::ModeChanged:
    case Kind::TimesChanged:
    case Kind::Placed:
      named = true;
      break;
    case Kind::Header:
    case Kind::Folder:
    case Kind::Settling:
    case Kind::PuttingBack:
    case Kind::Undone:
      break;
  }
  if (named && !is_journal_name(r.name)) {
    return fmt::format("the name \"{}\" is not one name of a folder", lossy_utf8(r.name));
  }
  if (hidden && !is_replacement_temporary(r.other)) {
    return fmt::format("\"{}\" is not a hidden name of the engine's", lossy_utf8(r.other));
  }
  return std::nullopt;
}

// Whether `bytes` is what a kill leaves before the header is whole: a start of the magic (maybe
// none of it), then zeros.
bool nothing_written(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && i < sizeof kMagic && bytes[i] == kMagic[i]) ++i;
  return bytes.find_first_not_of('\0', i) == std::string_view::npos;
}

// Reads the records of `bytes`, a whole file.
Result<std::optional<ReadJournal>> parse_journal(std::string_view bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    if (nothing_written(bytes)) return std::optional<ReadJournal>();
    return fail(ZevirodevError::Io(
        IoError::custom("it is not a journal of this engine's form (an older engine's, or "
                        "another file)")));
  }
  std::optional<ReadJournal> journal;
  std::unordered_map<std::uint64_t, std::size_t> depth{{0, 0}};
  std::size_t index = 0;
  std::string_view rest = bytes.substr(sizeof kMagic);
  std::size_t at = sizeof kMagic;
  const auto broken = [&](std::string why) {
    if (!journal->broken) journal->broken = fmt::format("record {}: {}", index, why);
  };
  while (!rest.empty()) {
    std::uint64_t length = 0;
    std::uint64_t crc = 0;
    if (rest.size() >= 8) {
      Fields head(rest.substr(0, 8));
      length = head.u(4);
      crc = head.u(4);
    }
    if (rest.size() < 8 || length == 0 || rest.size() - 8 < length ||
        crc_of(rest.substr(8, length)) != crc) {
      // The record a kill tore (its head whole and its payload part written, or its head cut
      // where the file ends), or zeros: the end, when only zeros follow. Data after it is damage.
      const std::string_view torn =
          rest.substr(0, std::min<std::uint64_t>(8 + length, rest.size()));
      if (rest.substr(torn.size()).find_first_not_of('\0') != std::string_view::npos) {
        if (!journal) {
          return fail(ZevirodevError::Io(IoError::custom(
              "its first record is damaged (its length or CRC does not match) and more follows "
              "it")));
        }
        ++index;
        broken(
            "it is damaged (its length or CRC does not match) and more of the journal "
            "follows it");
      } else if (journal) {
        const std::size_t written = torn.find_last_not_of('\0');
        journal->torn_end = written == std::string_view::npos ? at : at + written + 1;
      }
      break;
    }
    const std::string_view payload = rest.substr(8, length);
    if (!journal) {
      auto header = decode_header(payload);
      if (!header) {
        return fail(ZevirodevError::Io(IoError::custom("its first record does not decode")));
      }
      journal.emplace();
      journal->header = std::move(*header);
    } else {
      auto record = decode(payload);
      ++index;
      if (!record) {
        broken("its CRC matches but it does not decode");
        break;
      }
      if (record->kind == JournalRecord::Kind::Folder) {
        const auto parent = depth.find(record->parent);
        if (record->folder == 0 || depth.contains(record->folder)) {
          broken("a folder is numbered twice");
        } else if (parent == depth.end()) {
          broken("a folder is in a folder not numbered before");
        } else if (!is_journal_name(record->name)) {
          broken(fmt::format("the folder name \"{}\" is not one name of a folder",
                             lossy_utf8(record->name)));
        } else if (parent->second >= kDeepestFolder) {
          broken("a folder is deeper than any path");
        } else {
          depth.emplace(record->folder, parent->second + 1);
          journal->folders.insert_or_assign(record->folder,
                                            std::pair{record->parent, std::move(record->name)});
        }
      } else if (record->kind == JournalRecord::Kind::Undone) {
        if (record->folder >= journal->steps.size()) {
          broken("a step undone is not in the journal");
        } else {
          journal->undone[static_cast<std::size_t>(record->folder)] = record->new_mode;
        }
      } else if (!depth.contains(record->folder)) {
        broken("a step is in a folder not numbered before");
      } else if (auto why = name_rule_broken(*record)) {
        broken(std::move(*why));
      } else {
        journal->steps.push_back(std::move(*record));
      }
    }
    rest.remove_prefix(8 + length);
    at += 8 + length;
    journal->end = at;
    journal->torn_end = at;
  }
  return journal;
}

}  // namespace

EntryIdentity EntryIdentity::of(const struct stat& st) {
  return EntryIdentity{
      static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),        static_cast<std::int64_t>(st.st_mtim.tv_sec),
      static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::uint32_t>(st.st_mode),
      static_cast<std::uint32_t>(st.st_uid),         static_cast<std::uint32_t>(st.st_gid)};
}

bool EntryIdentity::same_folder(const struct stat& st) const {
  return S_ISDIR(st.st_mode) && device == static_cast<std::uint64_t>(st.st_dev) &&
         inode == static_cast<std::uint64_t>(st.st_ino);
}

bool is_journal_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && is_writable_tree_component(name);
}

Result<JournalHeader> JournalHeader::of(int workspace_fd, std::string workspace_path,
                                        std::string safety_id, std::string safety_tree) {
  struct stat st;
  if (::fstat(workspace_fd, &st) != 0) return fail(last_io_error());
  return JournalHeader{std::move(safety_id), std::move(safety_tree),
                       static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       std::move(workspace_path)};
}

bool JournalHeader::binds(const struct stat& st) const {
  return S_ISDIR(st.st_mode) && workspace_device == static_cast<std::uint64_t>(st.st_dev) &&
         workspace_inode == static_cast<std::uint64_t>(st.st_ino);
}

ZevirodevError standing_journal_error(const std::filesystem::path& path) {
  return ZevirodevError::Io(IoError::custom(fmt::format(
      "an import journal stands at {} (an earlier import that was cut short and not yet put "
      "back, or one of another workspace sharing this data directory): restart the engine on "
      "its workspace to put that import back, or remove the file; nothing was changed",
      lossy_utf8(path.native()))));
}

Result<JournalPlace> JournalPlace::in(const DataDirectory& data_dir) {
  UniqueFd held(::fcntl(data_dir.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!held) return fail(last_io_error());
  return JournalPlace{std::move(held), std::string(kImportJournalFile),
                      data_dir.path_of(kImportJournalFile)};
}

Result<JournalPlace> JournalPlace::at(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held) return fail(last_io_error());
  return JournalPlace{std::move(held), path.filename().string(), path};
}

Result<JournalPlace> JournalPlace::copy() const {
  UniqueFd held(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!held) return fail(last_io_error());
  return JournalPlace{std::move(held), name, path};
}

Result<JournalWriter> JournalWriter::create(const std::filesystem::path& path,
                                            const JournalHeader& header,
                                            std::function<void()> appended) {
  return create(ZV_TRY(JournalPlace::at(path)), header, std::move(appended));
}

Result<JournalWriter> JournalWriter::create(const JournalPlace& place, const JournalHeader& header,
                                            std::function<void()> appended) {
  // Never through a link, never over a journal that stands: a kept one is still to be put back.
  UniqueFd fd(::openat(place.folder.get(), place.name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return fail(standing_journal_error(place.path));
    return fail(last_io_error());
  }
  JournalWriter writer(ZV_TRY(place.copy()), std::move(fd));
  ZV_TRY(writer.write_out(std::string_view(kMagic, sizeof kMagic), /*records=*/false));
  std::string first;
  encode_header(first, header);
  ZV_TRY(writer.write_out(first));
  writer.appended_ = std::move(appended);
  return writer;
}

JournalWriter::JournalWriter(JournalWriter&& other) noexcept
    : place_(std::move(other.place_)),
      fd_(std::move(other.fd_)),
      map_(std::exchange(other.map_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      mapped_(other.mapped_),
      folders_(std::move(other.folders_)),
      kept_(std::move(other.kept_)),
      pending_(std::move(other.pending_)),
      buffer_(std::move(other.buffer_)),
      appended_(std::move(other.appended_)) {}

JournalWriter::~JournalWriter() { unmap(); }

void JournalWriter::remove() { ::unlinkat(place_.folder.get(), place_.name.c_str(), 0); }

void JournalWriter::unmap() {
  if (map_ != nullptr) ::munmap(map_, capacity_);
  map_ = nullptr;
}

VoidResult JournalWriter::make_room(std::size_t bytes) {
  if (!mapped_ || used_ + bytes <= capacity_) return {};
  const std::size_t want = std::max(capacity_ * 2, (used_ + bytes + kChunk - 1) / kChunk * kChunk);
  // The blocks are taken before a page of them is written, so that a full disk fails here and
  // not as a signal on a store into the mapping.
  if (::fallocate(fd_.get(), 0, 0, static_cast<off_t>(want)) != 0) {
    if (errno != EOPNOTSUPP && errno != ENOSYS) return fail(last_io_error());
    unmap();
    mapped_ = false;  // written record by record from now on
    return {};
  }
  void* map = map_ == nullptr
                  ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0)
                  : ::mremap(map_, capacity_, want, MREMAP_MAYMOVE);
  if (map == MAP_FAILED) {
    unmap();
    mapped_ = false;
    return {};
  }
  map_ = static_cast<char*>(map);
  capacity_ = want;
  return {};
}

std::uint64_t JournalWriter::folder_number(const void* key) const {
  const auto found = folders_.find(key);
  return found == folders_.end() ? 0 : found->second;
}

std::uint64_t JournalWriter::number_folder(std::shared_ptr<const void> key, std::uint64_t parent,
                                           const std::string& name) {
  const std::uint64_t number = folders_.size() + 1;
  folders_.emplace(key.get(), number);
  kept_.push_back(std::move(key));
  JournalRecord record;
  record.kind = JournalRecord::Kind::Folder;
  record.folder = number;
  record.parent = parent;
  record.name = name;
  encode(pending_, record);
  return number;
}

VoidResult JournalWriter::append(const JournalRecord& record) {
  buffer_.swap(pending_);
  pending_.clear();
  encode(buffer_, record);
  VoidResult room = write_out(buffer_);
  buffer_.clear();
  if (room && appended_) appended_();
  return room;
}

VoidResult JournalWriter::write_out(std::string_view bytes, bool records) {
  // Into the file's pages through the mapping: a store, no system call, and in the file for
  // whoever reads it from then on, the killed process gone or not.
  ZV_TRY(make_room(bytes.size()));
  if (mapped_) {
    if (records) {
      store_records(map_ + used_, bytes);
    } else {
      store_in_order(map_ + used_, bytes);
    }
    used_ += bytes.size();
    return {};
  }
  // Written in order: a kill leaves a start of it, then zeros or the file's end.
  ZV_TRY(write_at(fd_.get(), bytes, static_cast<off_t>(used_)));
  used_ += bytes.size();
  return {};
}

std::vector<std::string> ReadJournal::names_of(std::uint64_t folder) const {
  std::vector<std::string> names;
  for (auto at = folders.find(folder); at != folders.end(); at = folders.find(at->second.first)) {
    names.push_back(at->second.second);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

Result<OpenedJournal> open_journal(const JournalPlace& place) {
  OpenedJournal opened;
  // Never through a link; a FIFO does not hold the start up.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int folder = place.folder.get();
  const char* name = place.name.c_str();
  opened.fd.reset(::openat(folder, name, O_RDWR | kFlags));
  opened.writable = static_cast<bool>(opened.fd);
  if (!opened.fd && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    opened.fd.reset(::openat(folder, name, O_RDONLY | kFlags));
  }
  if (!opened.fd) {
    if (errno == ELOOP) {
      return fail(ZevirodevError::Io(IoError::custom("it is a symbolic link, not followed")));
    }
    return fail(last_io_error());
  }
  struct stat st;
  if (::fstat(opened.fd.get(), &st) != 0) return fail(last_io_error());
  // Only a journal the engine's user wrote, that no one else could have written, says what to do
  // to the workspace.
  if (auto why = foreign_file_reason(st)) {
    return fail(ZevirodevError::Io(IoError::custom("it " + *why)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kLargestJournal) {
    return fail(ZevirodevError::Io(IoError::custom("it is larger than any import's journal")));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char block[65536];
  while (bytes.size() <= kLargestJournal) {
    const ssize_t n = ::read(opened.fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kLargestJournal) {
    return fail(ZevirodevError::Io(IoError::custom("it is larger than any import's journal")));
  }
  opened.journal = ZV_TRY(parse_journal(bytes));
  return opened;
}

Result<std::optional<ReadJournal>> read_journal(const std::filesystem::path& path) {
  OpenedJournal opened = ZV_TRY(open_journal(ZV_TRY(JournalPlace::at(path))));
  return std::move(opened.journal);
}

VoidResult append_to_journal(OpenedJournal& opened, const JournalRecord& record) {
  if (!opened.writable || !opened.journal) return fail(ZevirodevError::IoErrno(EBADF));
  ReadJournal& journal = *opened.journal;
  std::string bytes;
  encode(bytes, record);
  // A write cut by a kill leaves a start of it. So what a torn record left after the records is
  // zeroed first but for the 8 bytes of its head, then the record goes over that head: after
  // either write, whole or cut, the records end in one torn record then zeros, whatever length
  // a head mixed of the two gives.
  if (journal.torn_end > journal.end + 8) {
    ZV_TRY(write_at(opened.fd.get(), std::string(journal.torn_end - journal.end - 8, '\0'),
                    static_cast<off_t>(journal.end + 8)));
  }
  // Should the write fail part way, the next append covers what it left.
  journal.torn_end = std::max(journal.torn_end, journal.end + bytes.size());
  ZV_TRY(write_at(opened.fd.get(), bytes, static_cast<off_t>(journal.end)));
  journal.end += bytes.size();
  journal.torn_end = journal.end;
  return {};
}

}  // namespace zv
