#include "shadow_git/unpack_journal_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zv {
namespace {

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

void encode(std::string& out, const JournalRecord& r) {
  const std::size_t start = out.size();
  put_u32(out, 0);  // length and CRC, filled in below
  put_u32(out, 0);
  out.push_back(static_cast<char>(r.kind));
  put_u64(out, r.folder);
  put_u64(out, r.parent);
  put_bytes(out, r.name);
  put_bytes(out, r.other);
  const EntryIdentity& id = r.identity;
  put_u64(out, id.device);
  put_u64(out, id.inode);
  put_u64(out, id.size);
  put_u64(out, static_cast<std::uint64_t>(id.mtime_sec));
  put_u64(out, static_cast<std::uint64_t>(id.mtime_nsec));
  put_u32(out, id.mode);
  put_u32(out, id.uid);
  put_u32(out, id.gid);
  put_u32(out, r.old_mode);
  put_u32(out, r.new_mode);
  for (const auto& t : r.old_times) {
    put_u64(out, static_cast<std::uint64_t>(t.tv_sec));
    put_u64(out, static_cast<std::uint64_t>(t.tv_nsec));
  }
  const std::string_view payload = std::string_view(out).substr(start + 8);
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  const std::uint32_t crc = crc_of(payload);
  for (int i = 0; i < 4; ++i) {
    out[start + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    out[start + 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  }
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

std::optional<JournalRecord> decode(std::string_view payload) {
  Fields f(payload);
  JournalRecord r;
  const auto kind = f.u(1);
  if (kind < static_cast<std::uint64_t>(JournalRecord::Kind::Header) ||
      kind > static_cast<std::uint64_t>(JournalRecord::Kind::PuttingBack)) {
    return std::nullopt;
  }
  r.kind = static_cast<JournalRecord::Kind>(kind);
  r.folder = f.u(8);
  r.parent = f.u(8);
  r.name = f.text();
  r.other = f.text();
  EntryIdentity& id = r.identity;
  id.device = f.u(8);
  id.inode = f.u(8);
  id.size = f.u(8);
  id.mtime_sec = static_cast<std::int64_t>(f.u(8));
  id.mtime_nsec = static_cast<std::int64_t>(f.u(8));
  id.mode = static_cast<std::uint32_t>(f.u(4));
  id.uid = static_cast<std::uint32_t>(f.u(4));
  id.gid = static_cast<std::uint32_t>(f.u(4));
  r.old_mode = static_cast<std::uint32_t>(f.u(4));
  r.new_mode = static_cast<std::uint32_t>(f.u(4));
  for (auto& t : r.old_times) {
    t.tv_sec = static_cast<time_t>(f.u(8));
    t.tv_nsec = static_cast<long>(f.u(8));
  }
  if (f.bad()) return std::nullopt;
  return r;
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

Result<JournalWriter> JournalWriter::create(const std::filesystem::path& path,
                                            std::string_view safety_id,
                                            std::string_view safety_tree,
                                            std::function<void()> appended) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(last_io_error());
  JournalWriter writer(path, std::move(fd));
  JournalRecord header;
  header.kind = JournalRecord::Kind::Header;
  header.name = safety_id;
  header.other = safety_tree;
  ZV_TRY(writer.append(header));
  writer.appended_ = std::move(appended);
  return writer;
}

JournalWriter::JournalWriter(JournalWriter&& other) noexcept
    : path_(std::move(other.path_)),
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
  // Into the file's pages through the mapping: a store, no system call, and in the file for
  // whoever reads it from then on, the killed process gone or not. A kill during the copy leaves
  // the record torn, which the reader takes for absent.
  VoidResult room = make_room(buffer_.size());
  if (room && mapped_) {
    std::memcpy(map_ + used_, buffer_.data(), buffer_.size());
  } else if (room) {
    std::string_view rest = buffer_;
    off_t at = static_cast<off_t>(used_);
    while (!rest.empty()) {
      const ssize_t n = ::pwrite(fd_.get(), rest.data(), rest.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        room = fail(last_io_error());
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
  }
  if (room) used_ += buffer_.size();
  buffer_.clear();
  if (room && appended_) appended_();
  return room;
}

const std::vector<std::string>& ReadJournal::names_of(std::uint64_t folder) const {
  static const std::vector<std::string> none;
  const auto found = folders.find(folder);
  return found == folders.end() ? none : found->second;
}

Result<std::optional<ReadJournal>> read_journal(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_io_error());
  std::string bytes;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  std::optional<ReadJournal> journal;
  std::string_view rest = bytes;
  while (rest.size() >= 8) {
    Fields head(rest.substr(0, 8));
    const std::uint64_t length = head.u(4);
    const std::uint64_t crc = head.u(4);
    if (rest.size() - 8 < length) break;  // cut short
    const std::string_view payload = rest.substr(8, length);
    if (crc_of(payload) != crc) break;
    auto record = decode(payload);
    if (!record) break;
    rest.remove_prefix(8 + length);
    if (!journal) {
      if (record->kind != JournalRecord::Kind::Header) break;
      journal.emplace();
      journal->safety_id = std::move(record->name);
      journal->safety_tree = std::move(record->other);
      journal->folders.emplace(0, std::vector<std::string>{});
      continue;
    }
    if (record->kind == JournalRecord::Kind::Folder) {
      std::vector<std::string> names = journal->names_of(record->parent);
      names.push_back(std::move(record->name));
      journal->folders.insert_or_assign(record->folder, std::move(names));
      continue;
    }
    if (record->kind == JournalRecord::Kind::Header) break;
    journal->steps.push_back(std::move(*record));
  }
  return journal;
}

}  // namespace zv
