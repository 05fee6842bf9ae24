// The steps of an unpack into the workspace, kept in a file of the data directory as the unpack
// goes, so that the next start of the engine can put back an unpack that a killed process left
// part done. Each step is appended before its effect, in one write of one record; nothing is
// flushed, as the case is a killed process, not a machine that loses power. The file is written
// through a shared mapping of blocks taken beforehand (256 KiB and doubling), so that a record
// costs no system call (record by record where the file system cannot take blocks ahead); the
// file ends in zeros after the last record.
//
// The file starts with its form's 8 magic bytes (the version among them), then records. A record
// is its payload's length and CRC-32 (4 bytes each, little-endian) then the payload: its kind,
// numbers as 8 bytes little-endian, names as their length then their bytes. Each record is
// stored head first, so that a kill leaves whole records, then at most one it tore (its head
// whole and its payload part written, or, written record by record, cut where the file ends),
// then zeros. So a record that is cut short or whose CRC does not match ends the journal when
// only zeros follow it (as do zeros alone); one followed by more data, or one whose CRC matches
// but that does not decode, is damage, and such a journal is not used.
// The first record is the header: the safety snapshot, and the workspace the journal is for (its
// folder's device and inode, and its path to tell it by), so that a start on another workspace
// leaves it alone.
// Folders are numbered in the file once (a Folder record: its number, its parent's, its name; 0
// is the destination), so that a step of a deep folder costs its own names only.
//
// The file lies in a folder a repository can ship, so what is read back is checked as any input:
// every name one component (no "/", not empty, "." or ".."; never a repository folder's name),
// every hidden name of the engine's own form, every folder numbered before it is used. A journal
// that breaks one of these is not used at all.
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
#include "util/data_directory.hpp"

namespace zv {

// An entry as a later look can tell it from another: the same device and inode, and the size,
// modification time, type and permission bits and owner the unpack gave it. The unpack sets
// these before the entry takes its name, and neither a link nor a rename moves them (the change
// time moves with both, so it is not part of it: a Placed record gives it once the entry is in
// place); a write, a truncation, a chmod or chown does.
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
    MovingIn,      // the file under the hidden name `other` (`identity`) is about to be renamed
                   // to the free name `name` (where the file system cannot swap two names)
    Placed,        // the entry `identity` is in place at `name` just now, its change time
                   // `change_time`: the import touches it no more
    Undone,        // the put-back at a start undid the step numbered `folder` (`new_mode`: what
                   // it found, see UndoneMark), so that a second start neither repeats nor skips it
  };
  Kind kind = Kind::Header;
  std::uint64_t folder = 0;
  std::uint64_t parent = 0;
  std::string name;
  std::string other;
  EntryIdentity identity;
  EntryIdentity aside;  // SetAside, Replace: what stood at `name` when the unpack looked
  struct timespec change_time = {};  // Placed
  std::uint32_t old_mode = 0;        // ModeChanged: the bits it had
  std::uint32_t new_mode = 0;
  struct timespec old_times[2] = {};  // TimesChanged: access and modification times it had
};

// What the first record says: the safety snapshot, and the workspace the journal is for.
struct JournalHeader {
  std::string safety_id;
  std::string safety_tree;
  std::uint64_t workspace_device = 0;
  std::uint64_t workspace_inode = 0;
  std::string workspace_path;

  // The header for the workspace folder open as `workspace_fd`, at `workspace_path`.
  static Result<JournalHeader> of(int workspace_fd, std::string workspace_path,
                                  std::string safety_id, std::string safety_tree);
  // Whether it is the header of the workspace folder that `st` is now: the same device and inode.
  // The path is not compared: a workspace moved or renamed after a kill is still the one.
  bool binds(const struct stat& st) const;
};

// Where a journal lies: a folder held open (the data directory, as checked at the start) and the
// journal's name in it. The journal is opened, created and removed in that folder, never by a
// path another user might have redirected meanwhile; `path` only tells where it is.
struct JournalPlace {
  UniqueFd folder;
  std::string name;
  std::filesystem::path path;

  // The import journal of the data directory as the start checked it.
  static Result<JournalPlace> in(const DataDirectory& data_dir);
  // The journal at `path`, in its folder as it is now.
  static Result<JournalPlace> at(const std::filesystem::path& path);
  Result<JournalPlace> copy() const;
};

// The error of an import that finds a journal standing (one kept after a failed put-back, or
// another workspace's): nothing is changed, and the text says what the file is and what to do.
ZevirodevError standing_journal_error(const std::filesystem::path& path);

// Appends records to a new journal file.
class JournalWriter {
 public:
  // Creates the file at `place` and writes the header: never over a file or link that stands
  // there (that is standing_journal_error). `appended`, when given, is told after each later
  // record is in the file (a caller follows the unpack's progress by it).
  static Result<JournalWriter> create(const JournalPlace& place, const JournalHeader& header,
                                      std::function<void()> appended = {});
  static Result<JournalWriter> create(const std::filesystem::path& path,
                                      const JournalHeader& header,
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

  const std::filesystem::path& path() const { return place_.path; }
  // Removes the file from its folder.
  void remove();

 private:
  static constexpr std::size_t kChunk = 256 * 1024;

  JournalWriter(JournalPlace place, UniqueFd fd) : place_(std::move(place)), fd_(std::move(fd)) {}
  // Room for `bytes` more in the mapping (none needed once it is given up).
  VoidResult make_room(std::size_t bytes);
  // Writes `bytes` after the records (through the mapping where there is one): records, each
  // stored head first (see store_records), or else bytes stored whole before anything after.
  VoidResult write_out(std::string_view bytes, bool records = true);
  void unmap();

  JournalPlace place_;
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

// What an Undone record says it found.
enum UndoneMark : std::uint32_t {
  kUndoneRestored = 1,    // an entry set aside came back at its name
  kUndoneLeft = 2,        // the name held a change of the user's, left as found
  kUndoneLeftFolder = 4,  // the same, of a folder
};

// A journal read back: its header and its steps in order, folders resolved to their names.
struct ReadJournal {
  JournalHeader header;
  std::vector<JournalRecord> steps;  // no Header, Folder or Undone records
  // Folders by number: the parent's number and the name.
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::string>> folders;
  // Steps a put-back at an earlier start undid, by their number in `steps`: what it found.
  std::unordered_map<std::size_t, std::uint32_t> undone;
  // Where the records end: a record appended there follows the last one.
  std::size_t end = 0;
  // Where the bytes a kill left of a torn record after them end (`end` when there are none):
  // zeros from there on.
  std::size_t torn_end = 0;
  // The first record that breaks the name rules, told: the journal is not to be used.
  std::optional<std::string> broken;

  std::vector<std::string> names_of(std::uint64_t folder) const;
};

// A journal file open for reading, and for appending Undone records where it may be written.
struct OpenedJournal {
  UniqueFd fd;
  bool writable = false;
  std::optional<ReadJournal> journal;  // none: no whole header (nothing was done yet)
};

// Opens and reads the journal at `place`, following no link. A file that is not the engine's own
// (see foreign_file_reason), not of this form (an older engine's), or larger than any import
// writes, is an error.
Result<OpenedJournal> open_journal(const JournalPlace& place);
// The same, read only, at `path`.
Result<std::optional<ReadJournal>> read_journal(const std::filesystem::path& path);

// Appends `record` to the opened journal at `journal.end`, over what a kill left of a torn
// record there: nothing but zeros after it.
VoidResult append_to_journal(OpenedJournal& opened, const JournalRecord& record);

// Whether `name` may stand in a record as one name of a folder: one component, no "/" or NUL,
// not empty, "." or "..", and no name of a repository folder.
bool is_journal_name(std::string_view name);

}  // namespace zv
