// The steps of an unpack into the workspace, kept in a file of the data directory as the unpack
// goes, so that the next start of the engine can put back an unpack that a killed process left
// part done. Each step is appended before its effect, in one write of one record; nothing is
// flushed, as the case is a killed process, not a machine that loses power. The file is written
// through a shared mapping of blocks taken beforehand (256 KiB and doubling), so that a record
// costs no system call (record by record where the file system cannot take blocks ahead); the
// file ends in zeros after the last record.
//
// A record is its payload's length and CRC-32 (4 bytes each, little-endian) then the payload:
// its kind, numbers as 8 bytes little-endian, names as their length then their bytes (names are
// any bytes but "/" and NUL). A last record that is cut short or whose CRC does not match (a
// copy the kill tore), or zeros, end the journal. Folders are numbered in
// the file once (a Folder record: its number, its parent's, its name; 0 is the destination), so
// that a step of a deep folder costs its own names only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "process/unique_fd.hpp"

namespace zv {

// An entry as a later look can tell it from another: the same device and inode, and the size,
// modification time, type and permission bits and owner the unpack gave it. The unpack sets
// these before the entry takes its name, and neither a link nor a rename moves them (the change
// time moves with both, so it is not part of it); a write, a truncation, a chmod or chown does.
struct EntryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint32_t mode = 0;  // st_mode whole, the type with it
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  static EntryIdentity of(const struct stat& st);
  bool operator==(const EntryIdentity&) const = default;
  // A folder: its device and inode only (its size and times move as entries come and go).
  bool same_folder(const struct stat& st) const;
};

struct JournalRecord {
  enum class Kind : std::uint8_t {
    Header = 1,    // name: the safety snapshot's id, other: its tree
    Folder,        // folder: its number, parent: its parent's, name: its name
    Writing,       // a new file is about to be created under the hidden name `other`
    Replace,       // the file under the hidden name `other` (`identity`) is about to swap
                   // places with what stands at `name`
    Made,          // `name` is about to be made free-standing: a file or hard link (`identity`)
    MadeLink,      // `name` is about to be made a symbolic link to `other`
    MadeFolder,    // `name` was made a folder (`identity`) just now
    SetAside,      // what stands at `name` is about to be renamed to the hidden name `other`
    ModeChanged,   // the folder `name` (`identity`) is about to get the bits `new_mode`
    TimesChanged,  // the kept file `name` (`identity`, its new time) is about to get new times
    Settling,      // the unpack succeeded; what it set aside is about to be removed
    MakingFolder,  // `name`, free a moment ago, is about to be made a folder (MadeFolder
                   // follows once it is)
    PuttingBack,   // the unpack failed; its steps are about to be undone
  };
  Kind kind = Kind::Header;
  std::uint64_t folder = 0;
  std::uint64_t parent = 0;
  std::string name;
  std::string other;
  EntryIdentity identity;
  std::uint32_t old_mode = 0;  // ModeChanged: the bits it had
  std::uint32_t new_mode = 0;
  struct timespec old_times[2] = {};  // TimesChanged: access and modification times it had
};

// Appends records to a new journal file.
class JournalWriter {
 public:
  // Creates (or empties) the file at `path` and writes the header. `appended`, when given, is
  // told after each later record is in the file (a caller follows the unpack's progress by it).
  static Result<JournalWriter> create(const std::filesystem::path& path, std::string_view safety_id,
                                      std::string_view safety_tree,
                                      std::function<void()> appended = {});
  JournalWriter(JournalWriter&& other) noexcept;
  JournalWriter& operator=(JournalWriter&&) = delete;
  ~JournalWriter();

  // The number of a folder below the destination already written, by the object that stands
  // for it in memory (0 for none).
  std::uint64_t folder_number(const void* key) const;
  // Numbers the folder `name` of the folder numbered `parent`, its Folder record added to the
  // next append. `key` is kept alive by the writer, so that its address names no other folder.
  std::uint64_t number_folder(std::shared_ptr<const void> key, std::uint64_t parent,
                              const std::string& name);
  // Appends `record` (after any Folder records pending) in one write.
  VoidResult append(const JournalRecord& record);

  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::size_t kChunk = 256 * 1024;

  JournalWriter(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  // Room for `bytes` more in the mapping (none needed once it is given up).
  VoidResult make_room(std::size_t bytes);
  void unmap();

  std::filesystem::path path_;
  UniqueFd fd_;
  char* map_ = nullptr;
  std::size_t capacity_ = 0;  // the file's length, all of it mapped
  std::size_t used_ = 0;      // the bytes of records in it
  bool mapped_ = true;
  std::unordered_map<const void*, std::uint64_t> folders_;
  std::vector<std::shared_ptr<const void>> kept_;
  std::string pending_;  // Folder records for the next append
  std::string buffer_;
  std::function<void()> appended_;
};

// A journal read back: its header and its steps in order, folders resolved to their names.
struct ReadJournal {
  std::string safety_id;
  std::string safety_tree;
  std::vector<JournalRecord> steps;  // no Header or Folder records
  std::unordered_map<std::uint64_t, std::vector<std::string>> folders;

  const std::vector<std::string>& names_of(std::uint64_t folder) const;
};

// Reads the journal at `path`; none when the file has no whole header (nothing was done yet).
Result<std::optional<ReadJournal>> read_journal(const std::filesystem::path& path);

}  // namespace zv
