#include "shadow_git/unpack_journal.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process/unique_fd.hpp"
#include "shadow_fixture.hpp"
#include "shadow_git/beneath_walk.hpp"
#include "shadow_git/unpack_journal_file.hpp"
#include "shadow_git/unpack_recovery.hpp"
#include "support/inode_flag.hpp"
#include "util/file_replacement.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::read_file;
using testing::write_file;

UnpackJournal::Folder journal_folder(const std::vector<std::string>& names) {
  return UnpackJournal::folder_of(names);
}

struct stat journal_test_stat(const fs::path& path) {
  struct stat st = {};
  ::lstat(path.c_str(), &st);
  return st;
}

// The header of a journal for the workspace folder `ws`.
JournalHeader journal_test_header(const fs::path& ws, const std::string& id,
                                  const std::string& tree) {
  fs::create_directories(ws);
  UniqueFd fd(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return *JournalHeader::of(fd.get(), fs::canonical(ws).string(), id, tree);
}

// Putting back goes on past a step that fails (a folder it made that someone else wrote into
// meanwhile): the file moved aside comes back and what else was made goes, and the failure is
// reported.
TEST(UnpackJournal, PuttingBackGoesOnPastAStepThatFails) {
  testing::TempDir dir;
  const fs::path root_path = dir.path() / "w";
  write_file(root_path / "notes.txt", "the user's notes");
  auto root = BeneathRoot::open(root_path.string(), {});
  ASSERT_TRUE(root);
  UnpackJournal journal;
  const auto top = journal_folder({});
  ASSERT_EQ(
      journal.set_aside(root->fd(), top, "notes.txt", journal_test_stat(root_path / "notes.txt")),
      0);
  EXPECT_FALSE(fs::exists(root_path / "notes.txt"));
  write_file(root_path / "notes.txt", "the archive's notes");
  journal.made(top, "notes.txt", false);
  fs::create_directory(root_path / "made");
  journal.made(top, "made", true);
  write_file(root_path / "made/new.txt", "new");
  journal.made(journal_folder({"made"}), "new.txt", false);
  write_file(root_path / "made/someone-else.txt", "not the unpack's");

  const VoidResult put_back = journal.put_back(*root);
  ASSERT_FALSE(put_back);
  EXPECT_EQ(put_back.error().display(), "IO error: Directory not empty (os error 39)");
  EXPECT_EQ(read_file(root_path / "notes.txt"), "the user's notes");
  EXPECT_FALSE(fs::exists(root_path / "made/new.txt"));
  EXPECT_TRUE(fs::exists(root_path / "made/someone-else.txt"));
  EXPECT_TRUE(journal.empty());
}

std::vector<std::string> hidden_names_below(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (is_replacement_temporary(e.path().filename().string())) found.push_back(e.path());
  }
  return found;
}

std::uint32_t journal_test_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Where each record of a journal file starts (after the magic), by their length prefixes, up to
// the zeros after them.
std::vector<std::size_t> journal_test_records(const std::string& file) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::size_t length = journal_test_u32(file, at);
    if (length == 0) break;
    starts.push_back(at);
    at += 8 + length;
  }
  return starts;
}

// Every kind of step goes to the file and comes back with its folder's names (any bytes but
// "/"), its names and its numbers; a last record cut anywhere, or with a damaged byte after its
// length, counts as absent, and a file cut inside its header holds no journal.
TEST(UnpackJournalFile, StepsAreReadBackAndATornLastRecordIsAbsent) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "import.journal";
  write_file(dir.path() / "probe", "x");
  struct stat st = journal_test_stat(dir.path() / "probe");
  st.st_mtim = {1234, 5678};
  const std::string odd = std::string("line\nbreak \xff\xfe", 13);
  const auto deep = journal_folder({"a", odd, "c"});
  {
    UnpackJournal journal;
    journal.attach(
        *JournalWriter::create(path, journal_test_header(dir.path(), "snap-1", "tree-1")));
    ASSERT_TRUE(journal.will_write_hidden(deep, ".ostrel-0123456789abcdef.tmp"));
    ASSERT_TRUE(journal.will_replace(deep, odd, ".ostrel-0123456789abcdef.tmp", st, st));
    ASSERT_TRUE(journal.will_make(journal_folder({"a"}), "made.txt", st));
    ASSERT_TRUE(journal.will_make_link(nullptr, "link", "../target"));
    ASSERT_TRUE(journal.will_set_aside(deep, "old", ".ostrel-fedcba9876543210.tmp", st));
    ASSERT_TRUE(journal.will_make_folder(journal_folder({"a"}), "sub"));
    journal.made_folder(journal_folder({"a"}), "sub", st);
    ASSERT_TRUE(journal.written());
    ASSERT_TRUE(journal.will_change_mode(nullptr, "dir", st, 0700));
    ASSERT_TRUE(journal.will_set_times(deep, "kept.txt", st, {99, 0}));
  }
  const auto read = read_journal(path);
  ASSERT_TRUE(read && *read);
  const ReadJournal& journal = **read;
  EXPECT_EQ(journal.header.safety_id, "snap-1");
  EXPECT_EQ(journal.header.safety_tree, "tree-1");
  EXPECT_EQ(journal.header.workspace_path, fs::canonical(dir.path()).string());
  EXPECT_FALSE(journal.broken);
  using Kind = JournalRecord::Kind;
  ASSERT_EQ(journal.steps.size(), 9u);
  const std::vector<Kind> kinds = {Kind::Writing,    Kind::Replace,     Kind::Made,
                                   Kind::MadeLink,   Kind::SetAside,    Kind::MakingFolder,
                                   Kind::MadeFolder, Kind::ModeChanged, Kind::TimesChanged};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(journal.steps[i].kind, kinds[i]) << i;
  const JournalRecord& replace = journal.steps[1];
  EXPECT_EQ(journal.names_of(replace.folder), (std::vector<std::string>{"a", odd, "c"}));
  EXPECT_EQ(replace.name, odd);
  EXPECT_EQ(replace.other, ".ostrel-0123456789abcdef.tmp");
  EXPECT_EQ(replace.identity, EntryIdentity::of(st));
  EXPECT_EQ(replace.identity.mtime_nsec, 5678);
  EXPECT_EQ(journal.names_of(journal.steps[2].folder), (std::vector<std::string>{"a"}));
  EXPECT_EQ(journal.names_of(journal.steps[3].folder), std::vector<std::string>{});
  EXPECT_EQ(journal.steps[3].other, "../target");
  EXPECT_EQ(journal.steps[7].old_mode, st.st_mode & 07777);
  EXPECT_EQ(journal.steps[7].new_mode, 0700u);
  EXPECT_EQ(journal.steps[8].identity.mtime_sec, 99);
  EXPECT_EQ(journal.steps[8].old_times[1].tv_nsec, 5678);

  // The records by their length prefixes (the file ends in zeros after them), and where the
  // last one starts.
  const std::string file = read_file(path);
  const std::vector<std::size_t> starts = journal_test_records(file);
  ASSERT_GE(starts.size(), 10u);  // the header, the steps and the Folder records with them
  const std::size_t last_start = starts.back();
  const std::size_t end = last_start + 8 + journal_test_u32(file, last_start);
  const std::string whole = file.substr(0, end);
  const auto steps_when = [&](const std::string& bytes) -> long {
    write_file(dir.path() / "torn", bytes);
    const auto torn = read_journal(dir.path() / "torn");
    if (!torn) return -2;
    if (*torn && (*torn)->broken) return -3;
    return *torn ? static_cast<long>((*torn)->steps.size()) : -1;
  };
  EXPECT_EQ(steps_when(whole), 9);
  EXPECT_EQ(steps_when(whole + std::string(4096, '\0')), 9);
  for (std::size_t cut = last_start; cut < whole.size(); ++cut) {
    EXPECT_EQ(steps_when(whole.substr(0, cut)), 8) << cut;
    // A copy cut short in the zeros after the records: whole where only zeros were missing.
    const bool only_zeros_cut = whole.find_first_not_of('\0', cut) == std::string::npos;
    EXPECT_EQ(steps_when(whole.substr(0, cut) + std::string(100, '\0')), only_zeros_cut ? 9 : 8)
        << cut;
  }
  for (std::size_t at = last_start + 4; at < whole.size(); at += 7) {
    std::string damaged = whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    EXPECT_EQ(steps_when(damaged), 8) << at;
  }
  EXPECT_EQ(steps_when(whole.substr(0, 20)), -1);
  EXPECT_EQ(steps_when(""), -1);
}

// A kill leaves whole records, then at most one it tore, then zeros: such a last record (cut
// anywhere, or its payload part written) ends the journal, the steps before it read back. Damage
// with data after it (a byte flipped in a middle record, a head zeroed or shortened, a record
// whose CRC matches but that does not decode) is no end a kill leaves: the journal is not used,
// a start keeps it as it is and touches nothing. An Undone mark appended over a torn record, or
// cut by a kill in either of its writes, leaves a journal that reads back whole.
TEST(UnpackJournalFile, OnlyZerosAfterATornRecordEndTheJournal) {
  using Kind = JournalRecord::Kind;
  testing::TempDir dir;
  const fs::path ws = dir.path() / "w";
  const std::string hidden = ".ostrel-0123456789abcdef.tmp";
  // A long name, so that what a tear leaves of its record reaches past a shorter one.
  const std::string last_name = std::string(150, 'l') + ".txt";
  write_file(ws / "made.txt", "made");
  write_file(ws / "sub" / hidden, "part writ");
  write_file(ws / "sub/new.txt", "new");
  write_file(ws / last_name, "last");
  const auto before = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(ws)) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    return names;
  }();
  const auto record = [&](Kind kind, std::uint64_t folder, std::string name, std::string other) {
    JournalRecord r;
    r.kind = kind;
    r.folder = folder;
    r.name = std::move(name);
    r.other = std::move(other);
    const fs::path at = (folder == 0 ? ws : ws / "sub") / r.name;
    if (kind == Kind::Made) r.identity = EntryIdentity::of(journal_test_stat(at));
    if (kind == Kind::Folder) r.parent = 0;
    return r;
  };
  const fs::path path = dir.path() / "import.journal";
  {
    auto writer = JournalWriter::create(path, journal_test_header(ws, "s", "t"));
    ASSERT_TRUE(writer);
    for (const JournalRecord& r :
         {record(Kind::Made, 0, "made.txt", ""), record(Kind::Folder, 1, "sub", ""),
          record(Kind::Writing, 1, "", hidden), record(Kind::Made, 1, "new.txt", ""),
          record(Kind::Made, 0, last_name, "")}) {
      ASSERT_TRUE(writer->append(r));
    }
  }
  const std::string file = read_file(path);  // the records, then the zeros of blocks taken ahead
  const std::vector<std::size_t> starts = journal_test_records(file);
  ASSERT_EQ(starts.size(), 6u);  // the header and the five records
  const std::size_t last = starts[5];
  const std::size_t end = last + 8 + journal_test_u32(file, last);
  const std::string zeros(1024, '\0');
  const std::string whole = file.substr(0, end);

  const auto read_back = [&](const std::string& bytes) -> std::string {
    write_file(path, bytes);
    const auto read = read_journal(path);
    if (!read) return "error";
    if (!*read) return "none";
    if ((*read)->broken) return "broken";
    return fmt::format("{} steps", (*read)->steps.size());
  };
  const auto flipped = [&](const std::string& marker, std::size_t offset) {
    std::string bytes = file;
    const std::size_t at = bytes.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    if (at == std::string::npos) return bytes;
    bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ 0x20);
    return bytes;
  };
  const auto with_u32 = [&](std::string bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
    return bytes;
  };
  // The Writing record, its kind one no journal has, its CRC made to match again.
  const std::string undecodable = [&] {
    std::string bytes = file;
    const std::size_t at = starts[3];
    bytes[at + 8] = 99;
    const std::uint32_t length = journal_test_u32(bytes, at);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 8), length));
    return with_u32(bytes, at + 4, crc);
  }();

  struct Case {
    std::string what;
    std::string bytes;
    std::string read;  // what the file reads as
  };
  std::vector<Case> cases = {
      {"whole", whole + zeros, "4 steps"},
      {"whole, the file ending there", whole, "4 steps"},
      {"a folder name flipped", flipped(std::string("\3\0\0\0sub", 7), 4), "broken"},
      {"a hidden name flipped", flipped(hidden, 10), "broken"},
      {"a middle record's head zeroed", with_u32(with_u32(file, starts[3], 0), starts[3] + 4, 0),
       "broken"},
      {"a middle record's length shortened",
       with_u32(file, starts[3], journal_test_u32(file, starts[3]) - 1), "broken"},
      {"a middle record that does not decode", undecodable, "broken"},
      {"a byte after the zeros", whole + zeros + "x", "broken"},
      {"the header flipped", flipped("\1\0\0\0s\1\0\0\0t"s, 4), "error"},
      {"the header cut", file.substr(0, starts[1] - 3) + zeros, "none"},
  };
  // The last bytes of a record can be zeros: cut there, it is whole.
  const std::size_t last_written = whole.find_last_not_of('\0');
  for (std::size_t cut = last; cut < end; ++cut) {
    cases.push_back({fmt::format("the last record cut at {}", cut - last),
                     whole.substr(0, cut) + zeros, cut > last_written ? "4 steps" : "3 steps"});
  }
  // Its payload stored in any order: part of it still zero.
  for (const std::size_t every : {2, 3, 7}) {
    std::string bytes = whole;
    for (std::size_t at = last + 8; at < end; at += every) bytes[at] = '\0';
    cases.push_back(
        {fmt::format("the last payload's every {}th byte zero", every), bytes + zeros, "3 steps"});
  }
  for (const Case& c : cases) {
    ASSERT_EQ(read_back(c.bytes), c.read) << c.what;
    if (c.read != "broken") continue;
    const auto recovered = put_back_killed_unpack(path, ws);
    ASSERT_TRUE(recovered && *recovered) << c.what;
    EXPECT_TRUE((*recovered)->refused) << c.what;
    EXPECT_NE(recovery_message(**recovered).find("was not used"), std::string::npos) << c.what;
    EXPECT_EQ(read_file(path), c.bytes) << c.what;
    std::vector<std::string> now;
    for (const auto& e : fs::recursive_directory_iterator(ws)) now.push_back(e.path());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, before) << c.what;
  }

  // An Undone mark over a torn last record: shorter than what the torn one left (it has no
  // name), so the rest must go too. And every state a kill in the append's writes leaves.
  for (const std::size_t cut : {last + 3, last + 8, (last + 8 + last_written) / 2, last_written}) {
    const std::string torn = whole.substr(0, cut) + zeros;
    write_file(path, torn);
    {
      auto opened = open_journal(*JournalPlace::at(path));
      ASSERT_TRUE(opened && opened->journal);
      JournalRecord mark;
      mark.kind = Kind::Undone;
      mark.folder = 2;
      mark.new_mode = kUndoneLeft;
      ASSERT_TRUE(append_to_journal(*opened, mark));
    }
    const auto read = read_journal(path);
    ASSERT_TRUE(read && *read) << cut;
    EXPECT_FALSE((*read)->broken) << cut << ": " << *(*read)->broken;
    EXPECT_EQ((*read)->steps.size(), 3u) << cut;
    EXPECT_EQ((*read)->undone, (std::unordered_map<std::size_t, std::uint32_t>{{2, kUndoneLeft}}))
        << cut;
    const std::string marked = read_file(path);
    const std::size_t mark_size = 8 + journal_test_u32(marked, last);
    if (cut == last_written) {
      ASSERT_LT(last + mark_size, cut);
    }
    // Killed in the first write (the torn record's bytes past its head zeroed, in order), or in
    // the second (the mark written over it).
    std::string zeroed = torn;
    for (std::size_t at = last + 8; at < cut; ++at) {
      zeroed[at] = '\0';
      EXPECT_EQ(read_back(zeroed), "3 steps") << cut << " zeroed to " << at;
    }
    for (std::size_t n = 0; n < mark_size; ++n) {
      std::string bytes = zeroed;
      bytes.replace(last, n, marked, last, n);
      EXPECT_EQ(read_back(bytes), "3 steps") << cut << " marked to " << n;
    }
  }
}

// What a killed unpack left, as it would leave it: the steps done and journaled one by one, the
// last (c.txt) cut while its new file was being written.
class KilledUnpackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(ws() / "a.txt", "old a");
    write_file(ws() / "b.txt", "old b");
    write_file(ws() / "c.txt", "old c");
    write_file(ws() / "same.txt", "same");
    ::utimensat(AT_FDCWD, (ws() / "same.txt").c_str(), kOldTimes, 0);
    fs::create_directory(ws() / "kept");
    ::chmod((ws() / "kept").c_str(), 0755);
    before_same_ = journal_test_stat(ws() / "same.txt");
    root_.emplace(*BeneathRoot::open(ws().string(), {}));
    journal_.attach(*JournalWriter::create(journal_path(),
                                           journal_test_header(ws(), "snap-safe", "tree-safe")));
  }

  fs::path ws() const { return dir_.path() / "w"; }
  fs::path journal_path() const { return dir_.path() / "import.journal"; }
  int top() const { return root_->fd(); }

  // A new file under a hidden name, as the unpack writes it; its status.
  struct stat write_hidden(const UnpackJournal::Folder& folder, int dir, const std::string& hidden,
                           const std::string& bytes) {
    EXPECT_TRUE(journal_.will_write_hidden(folder, hidden));
    UniqueFd fd(::openat(dir, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    EXPECT_TRUE(write_all(fd.get(), bytes));
    ::futimens(fd.get(), kHeaderTimes);
    struct stat st;
    ::fstat(fd.get(), &st);
    return st;
  }
  // A file of the archive put over an existing one: written aside, then swapped.
  void replace(const std::string& name, const std::string& bytes) {
    replace({}, top(), name, bytes);
  }
  void replace(const std::vector<std::string>& folder, int dir, const std::string& name,
               const std::string& bytes) {
    const auto names = journal_folder(folder);
    fs::path path = ws();
    for (const auto& part : folder) path /= part;
    const std::string hidden = new_replacement_temporary_name();
    const struct stat st = write_hidden(names, dir, hidden, bytes);
    ASSERT_TRUE(journal_.will_replace(names, name, hidden, st, journal_test_stat(path / name)));
    ASSERT_EQ(::renameat2(dir, hidden.c_str(), dir, name.c_str(), RENAME_EXCHANGE), 0);
  }
  // A folder of the archive at a free name in `folder` (open as `dir`), open.
  UniqueFd make_folder(const std::vector<std::string>& folder, int dir, const std::string& name) {
    fs::path path = ws();
    for (const auto& part : folder) path /= part;
    EXPECT_TRUE(journal_.will_make_folder(journal_folder(folder), name));
    EXPECT_EQ(::mkdirat(dir, name.c_str(), 0777), 0);
    journal_.made_folder(journal_folder(folder), name, journal_test_stat(path / name));
    return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // A file of the archive at a free name.
  void make(const UnpackJournal::Folder& folder, int dir, const std::string& name,
            const std::string& bytes) {
    const std::string hidden = new_replacement_temporary_name();
    const struct stat st = write_hidden(folder, dir, hidden, bytes);
    ASSERT_TRUE(journal_.will_make(folder, name, st));
    ASSERT_EQ(::renameat2(dir, hidden.c_str(), dir, name.c_str(), RENAME_NOREPLACE), 0);
  }
  // The unpack up to the kill.
  void unpack_until_killed() {
    replace("a.txt", "new a");
    replace("b.txt", "new b");
    ASSERT_TRUE(journal_.will_make_folder(nullptr, "new"));
    ASSERT_EQ(::mkdirat(top(), "new", 0777), 0);
    journal_.made_folder(nullptr, "new", journal_test_stat(ws() / "new"));
    UniqueFd made(::openat(top(), "new", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    make(UnpackJournal::child(nullptr, "new"), made.get(), "n.txt", "new n");
    make(nullptr, top(), "edited.txt", "the archive's");
    ASSERT_TRUE(journal_.will_change_mode(nullptr, "kept", journal_test_stat(ws() / "kept"), 0700));
    ::chmod((ws() / "kept").c_str(), 0700);
    ASSERT_TRUE(journal_.will_set_times(nullptr, "same.txt", before_same_, kHeaderTimes[1]));
    ::utimensat(top(), "same.txt", kHeaderTimes, 0);
    write_hidden(nullptr, top(), new_replacement_temporary_name(), "new c, cut sh");
  }

  static constexpr struct timespec kOldTimes[2] = {{1500000000, 1}, {1500000000, 1}};
  static constexpr struct timespec kHeaderTimes[2] = {{1000, 0}, {1000, 0}};
  testing::TempDir dir_;
  struct stat before_same_ = {};
  std::optional<BeneathRoot> root_;
  UnpackJournal journal_;
};

// Unchanged since the kill, the workspace comes back whole: the old files at their names, what
// the unpack made gone (the part-written file too), the folder's bits and the kept file's times
// as they were, no hidden name left, and the journal gone.
TEST_F(KilledUnpackFixture, TheStartPutsBackEveryStep) {
  unpack_until_killed();
  const auto recovered = put_back_killed_unpack(journal_path(), ws());
  ASSERT_TRUE(recovered && *recovered);
  const UnpackRecovery& r = **recovered;
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.safety_id, "snap-safe");
  EXPECT_EQ(read_file(ws() / "a.txt"), "old a");
  EXPECT_EQ(read_file(ws() / "b.txt"), "old b");
  EXPECT_EQ(read_file(ws() / "c.txt"), "old c");
  EXPECT_FALSE(fs::exists(ws() / "new"));
  EXPECT_FALSE(fs::exists(ws() / "edited.txt"));
  EXPECT_EQ(journal_test_stat(ws() / "kept").st_mode & 07777, 0755u);
  EXPECT_EQ(journal_test_stat(ws() / "same.txt").st_mtim.tv_sec, kOldTimes[1].tv_sec);
  EXPECT_EQ(hidden_names_below(ws()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journal_path()));
  EXPECT_EQ(recovery_message(r),
            "An import cut short when the engine stopped was put back (safety snapshot snap-safe, "
            "tree tree-safe): 3 entries it had made removed, 2 entries it had set aside put back, "
            "2 folder modes and file times set back");
  // Nothing is left to do at the next start.
  const auto again = put_back_killed_unpack(journal_path(), ws());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Edited between the kill and the start: a file the unpack made and the user changed is left;
// a name whose new file the user replaced keeps the user's file, and the old one it had set aside
// comes back beside it under a visible name; a folder with the user's file in it stays; the
// folder's bits and the kept file's times the user changed again stay. Each is named.
TEST_F(KilledUnpackFixture, TheStartLeavesWhatWasChangedSinceTheKillAndNamesIt) {
  unpack_until_killed();
  write_file(ws() / "edited.txt", "the user's");
  fs::remove(ws() / "b.txt");
  write_file(ws() / "b.txt", "the user's b");
  write_file(ws() / "new/mine.txt", "the user's");
  ::chmod((ws() / "kept").c_str(), 0750);
  const struct timespec touched[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (ws() / "same.txt").c_str(), touched, 0);

  const auto recovered = put_back_killed_unpack(journal_path(), ws());
  ASSERT_TRUE(recovered && *recovered);
  const UnpackRecovery& r = **recovered;
  EXPECT_EQ(read_file(ws() / "a.txt"), "old a");
  EXPECT_EQ(read_file(ws() / "b.txt"), "the user's b");
  EXPECT_EQ(read_file(ws() / "b.txt.before-import"), "old b");
  EXPECT_EQ(read_file(ws() / "c.txt"), "old c");
  EXPECT_EQ(read_file(ws() / "edited.txt"), "the user's");
  EXPECT_EQ(read_file(ws() / "new/mine.txt"), "the user's");
  EXPECT_FALSE(fs::exists(ws() / "new/n.txt"));
  EXPECT_EQ(journal_test_stat(ws() / "kept").st_mode & 07777, 0750u);
  EXPECT_EQ(journal_test_stat(ws() / "same.txt").st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(hidden_names_below(ws()), std::vector<std::string>{});
  EXPECT_EQ(recovery_message(r),
            "An import cut short when the engine stopped was put back (safety snapshot snap-safe, "
            "tree tree-safe): 1 entries it had made removed, 1 entries it had set aside put back, "
            "0 folder modes and file times set back; left as found, changed since the import: "
            "same.txt, kept/, edited.txt, new/, b.txt; old entries kept beside a name taken "
            "since: b.txt (its old entry: b.txt.before-import)");
}

// Killed while it removed what it had set aside, after every entry was written: the start
// finishes it, the new files staying and the old ones going.
TEST_F(KilledUnpackFixture, AStartAfterAKillWhileSettlingFinishesTheUnpack) {
  replace("a.txt", "new a");
  replace("b.txt", "new b");
  journal_.settle(*root_);  // writes its record; this journal holds no step to remove in memory
  const auto recovered = put_back_killed_unpack(journal_path(), ws());
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_TRUE((*recovered)->finished);
  EXPECT_EQ((*recovered)->removed, 2u);
  EXPECT_EQ(read_file(ws() / "a.txt"), "new a");
  EXPECT_EQ(read_file(ws() / "b.txt"), "new b");
  EXPECT_EQ(hidden_names_below(ws()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journal_path()));
}

// Every entry below `root`: its type and bits, and a file's modification time and bytes.
std::map<std::string, std::string> journal_test_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const struct stat st = journal_test_stat(e.path());
    std::string what = fmt::format("{:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) {
      what += fmt::format(" {}.{} {}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, read_file(e.path()));
    }
    state[e.path().lexically_relative(root).string()] = what;
  }
  return state;
}

// The steps of the journal at `path` not marked done, each as its kind and path.
std::vector<std::string> journal_test_steps_left(const fs::path& path) {
  static constexpr const char* kKinds[] = {"",
                                           "Header",
                                           "Folder",
                                           "Writing",
                                           "Replace",
                                           "Made",
                                           "MadeLink",
                                           "MadeFolder",
                                           "SetAside",
                                           "ModeChanged",
                                           "TimesChanged",
                                           "Settling",
                                           "MakingFolder",
                                           "PuttingBack",
                                           "MovingIn",
                                           "Placed",
                                           "Undone"};
  const auto read = read_journal(path);
  EXPECT_TRUE(read && *read);
  if (!read || !*read) return {};
  std::vector<std::string> left;
  for (std::size_t i = 0; i < (*read)->steps.size(); ++i) {
    if ((*read)->undone.contains(i)) continue;
    const JournalRecord& step = (*read)->steps[i];
    std::string path;
    for (const auto& name : (*read)->names_of(step.folder)) path += name + "/";
    path += step.name.empty() ? "(hidden)" : step.name;
    left.push_back(fmt::format("{} {}", kKinds[static_cast<int>(step.kind)], path));
  }
  return left;
}

// Folders the unpack wrote in that the user renamed since the kill (one it found, and one it
// made): nothing in them is done or marked done, nor the steps that make or change a folder
// holding one; the rest is put back, the journal kept, and the warning names each with what is
// left in it, not as put back. Once they are back at their names, the next start puts back the
// rest, and the workspace is exactly as before the unpack.
TEST_F(KilledUnpackFixture, FoldersNotAtTheirNamesAreLeftForTheNextStart) {
  write_file(ws() / "sub/x.txt", "old x");
  write_file(ws() / "sub/y.txt", "old y");
  ::chmod((ws() / "sub").c_str(), 0755);
  const auto before = journal_test_state(ws());
  {
    UniqueFd sub(::openat(top(), "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    replace({"sub"}, sub.get(), "x.txt", "new x");
    replace({"sub"}, sub.get(), "y.txt", "new y");
    const UniqueFd made = make_folder({"sub"}, sub.get(), "new");
    make(journal_folder({"sub", "new"}), made.get(), "n.txt", "new n");
    const UniqueFd added = make_folder({}, top(), "added");
    make(journal_folder({"added"}), added.get(), "a.txt", "added a");
  }
  ASSERT_TRUE(journal_.will_change_mode(nullptr, "sub", journal_test_stat(ws() / "sub"), 0700));
  ::chmod((ws() / "sub").c_str(), 0700);
  unpack_until_killed();
  fs::rename(ws() / "sub", ws() / "sub2");
  fs::rename(ws() / "added", ws() / "added2");

  const auto recovered = put_back_killed_unpack(journal_path(), ws());
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ(
      recovery_message(**recovered),
      fmt::format(
          "An import cut short when the engine stopped is not wholly undone (safety "
          "snapshot snap-safe, tree tree-safe): the folders it wrote in that are not at "
          "their names now (renamed, moved away or removed since, or a link put at a name) "
          "are not put back: sub/ (3 of the import's entries, 2 entries it had set aside), "
          "sub/new/ "
          "(1 of the import's entries, 0 entries it had set aside), added/ (1 of the "
          "import's entries, 0 entries it had set aside); in the other folders, 3 entries "
          "it had made removed, 2 entries it had set aside back at their names, 2 folder "
          "modes and file times set back; 13 of its steps are left, its journal {} is kept and the "
          "next start tries them again, those of the folders not at their names once they "
          "are back there (remove the journal if they will not be); restore_snapshot with "
          "the tree_hash tree-safe of the safety snapshot "
          "snap-safe puts it back",
          journal_path().string()));
  EXPECT_EQ(read_file(ws() / "a.txt"), "old a");
  EXPECT_FALSE(fs::exists(ws() / "new"));
  EXPECT_EQ(read_file(ws() / "sub2/x.txt"), "new x");
  EXPECT_EQ(hidden_names_below(ws() / "sub2").size(), 2u);
  EXPECT_EQ(journal_test_stat(ws() / "sub2").st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(ws() / "added2/a.txt"), "added a");
  EXPECT_EQ(
      journal_test_steps_left(journal_path()),
      (std::vector<std::string>{"Writing sub/(hidden)", "Replace sub/x.txt", "Writing sub/(hidden)",
                                "Replace sub/y.txt", "MakingFolder sub/new", "MadeFolder sub/new",
                                "Writing sub/new/(hidden)", "Made sub/new/n.txt",
                                "MakingFolder added", "MadeFolder added", "Writing added/(hidden)",
                                "Made added/a.txt", "ModeChanged sub"}));

  fs::rename(ws() / "sub2", ws() / "sub");
  fs::rename(ws() / "added2", ws() / "added");
  const auto again = put_back_killed_unpack(journal_path(), ws());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(recovery_message(**again),
            "An import cut short when the engine stopped was put back (safety snapshot snap-safe, "
            "tree tree-safe): 4 entries it had made removed, 2 entries it had set aside put back, "
            "1 folder modes and file times set back");
  EXPECT_EQ(journal_test_state(ws()), before);
  EXPECT_FALSE(fs::exists(journal_path()));
}

// The same after a kill while the unpack removed what it had set aside: the set-aside entry of
// a renamed folder stays until it is back, and the start after that finishes the unpack.
TEST_F(KilledUnpackFixture, AFolderNotAtItsNamesIsFinishedOnceBack) {
  write_file(ws() / "sub/x.txt", "old x");
  replace("a.txt", "new a");
  {
    UniqueFd sub(::openat(top(), "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    replace({"sub"}, sub.get(), "x.txt", "new x");
  }
  journal_.settle(*root_);
  fs::rename(ws() / "sub", ws() / "sub2");

  const auto recovered = put_back_killed_unpack(journal_path(), ws());
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ(recovery_message(**recovered),
            fmt::format(
                "An import cut short when the engine stopped had written every entry: it was "
                "only partly finished (safety snapshot snap-safe, tree tree-safe; the import's own "
                "snapshot was not taken): the folders it wrote in that are not at their names now "
                "(renamed, moved away or removed since, or a link put at a name) are not finished: "
                "sub/ (1 "
                "of the import's entries, 1 entries it had set aside); in the other folders, 1 "
                "entries it had replaced removed; 2 of its steps are left, its journal {} is kept "
                "and the next start tries them again, those of the folders not at their names "
                "once they are back there (remove the journal if they will not be); "
                "restore_snapshot with the tree_hash tree-safe of the safety "
                "snapshot snap-safe puts it back",
                journal_path().string()));
  EXPECT_EQ(hidden_names_below(ws() / "sub2").size(), 1u);
  EXPECT_EQ(journal_test_steps_left(journal_path()),
            (std::vector<std::string>{"Writing sub/(hidden)", "Replace sub/x.txt"}));

  fs::rename(ws() / "sub2", ws() / "sub");
  const auto again = put_back_killed_unpack(journal_path(), ws());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(recovery_message(**again),
            "An import cut short when the engine stopped had written every entry: it was finished "
            "(safety snapshot snap-safe, tree tree-safe; the import's own snapshot was not taken): "
            "1 entries it had replaced removed");
  EXPECT_EQ(read_file(ws() / "a.txt"), "new a");
  EXPECT_EQ(read_file(ws() / "sub/x.txt"), "new x");
  EXPECT_EQ(hidden_names_below(ws()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journal_path()));
}

// A step that cannot be undone (a folder made read-only meanwhile) is named with the safety
// snapshot's tree for restore_snapshot; the others are still undone.
TEST_F(KilledUnpackFixture, AFailedPutBackGivesTheSafetySnapshotsTree) {
  unpack_until_killed();
  ASSERT_TRUE(journal_.will_make_folder(nullptr, "ro"));
  ASSERT_EQ(::mkdirat(top(), "ro", 0777), 0);
  journal_.made_folder(nullptr, "ro", journal_test_stat(ws() / "ro"));
  UniqueFd ro(::openat(top(), "ro", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  make(UnpackJournal::child(nullptr, "ro"), ro.get(), "f.txt", "new f");
  const testing_support::InodeFlag immutable(ws() / "ro", FS_IMMUTABLE_FL);
  if (!immutable.set()) GTEST_SKIP() << "the file system takes no immutable flag";
  const auto recovered = put_back_killed_unpack(journal_path(), ws());
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ(read_file(ws() / "a.txt"), "old a");
  const std::string message = recovery_message(**recovered);
  EXPECT_NE(message.find("; putting the workspace back failed (ro/f.txt: "), std::string::npos)
      << message;
  EXPECT_TRUE(message.ends_with(
      "restore_snapshot with the tree_hash tree-safe of the safety snapshot snap-safe puts it "
      "back"))
      << message;
}

// A journal that breaks a rule is not used at all: nothing is touched (not even the steps before
// the bad record), the journal is kept and the reason told. So is a journal of another form, and
// one of another workspace is left for it.
TEST(UnpackJournalFile, AJournalThatBreaksARuleIsNotUsedAndKept) {
  using Kind = JournalRecord::Kind;
  const std::string hidden = ".ostrel-0123456789abcdef.tmp";
  struct Case {
    const char* what;
    std::vector<JournalRecord> records;
    const char* why;
  };
  const auto record = [](Kind kind, std::uint64_t folder, std::string name, std::string other) {
    JournalRecord r;
    r.kind = kind;
    r.folder = folder;
    r.name = std::move(name);
    r.other = std::move(other);
    return r;
  };
  const std::vector<Case> cases = {
      {"a name with a slash", {record(Kind::Made, 0, "../x", "")}, "is not one name of a folder"},
      {"an empty name", {record(Kind::MadeLink, 0, "", "t")}, "is not one name of a folder"},
      {"a dot", {record(Kind::ModeChanged, 0, ".", "")}, "is not one name of a folder"},
      {"a repository folder",
       {record(Kind::MakingFolder, 0, ".GIT", "")},
       "is not one name of a folder"},
      {"a folder named ..", {record(Kind::Folder, 1, "..", "")}, "the folder name \"..\""},
      {"a folder not numbered", {record(Kind::Made, 7, "x", "")}, "not numbered before"},
      {"a hidden name of another form",
       {record(Kind::Writing, 0, "", "notes.txt")},
       "is not a hidden name of the engine's"},
      {"a set-aside to a visible name",
       {record(Kind::SetAside, 0, "notes.txt", "x")},
       "is not a hidden name of the engine's"},
      {"a step undone that is not there",
       {record(Kind::Undone, 5, "", "")},
       "a step undone is not in the journal"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path ws = dir.path() / "w";
    write_file(ws / "notes.txt", "the user's notes");
    write_file(ws / "made.txt", "made");
    const fs::path path = dir.path() / "import.journal";
    {
      auto writer = JournalWriter::create(path, journal_test_header(ws, "s", "t"));
      ASSERT_TRUE(writer);
      // A step that would be undone, before the bad record.
      JournalRecord made = record(Kind::Made, 0, "made.txt", "");
      made.identity = EntryIdentity::of(journal_test_stat(ws / "made.txt"));
      ASSERT_TRUE(writer->append(made));
      for (const auto& r : c.records) ASSERT_TRUE(writer->append(r));
    }
    const auto recovered = put_back_killed_unpack(path, ws);
    ASSERT_TRUE(recovered && *recovered) << c.what;
    ASSERT_TRUE((*recovered)->refused) << c.what;
    EXPECT_NE((*recovered)->refused->find(c.why), std::string::npos)
        << c.what << ": " << *(*recovered)->refused;
    EXPECT_EQ(read_file(ws / "made.txt"), "made") << c.what;
    EXPECT_TRUE(fs::exists(path)) << c.what;
    EXPECT_NE(recovery_message(**recovered).find("was not used"), std::string::npos) << c.what;
  }

  testing::TempDir dir;
  const fs::path ws1 = dir.path() / "w1";
  const fs::path ws2 = dir.path() / "w2";
  write_file(ws1 / "made.txt", "made");
  fs::create_directories(ws2);
  const fs::path path = dir.path() / "import.journal";
  {
    auto writer = JournalWriter::create(path, journal_test_header(ws1, "s", "t"));
    ASSERT_TRUE(writer);
    JournalRecord made = record(Kind::Made, 0, "made.txt", "");
    made.identity = EntryIdentity::of(journal_test_stat(ws1 / "made.txt"));
    ASSERT_TRUE(writer->append(made));
    // A journal stands: another is not created over it, nor through a link.
    const auto second = JournalWriter::create(path, journal_test_header(ws1, "s", "t"));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().display().find("an import journal stands at"), std::string::npos);
  }
  const auto elsewhere = put_back_killed_unpack(path, ws2);
  ASSERT_TRUE(elsewhere && *elsewhere);
  EXPECT_EQ((*elsewhere)->other_workspace, fs::canonical(ws1).string());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(ws1 / "made.txt"));
  const auto home = put_back_killed_unpack(path, ws1);
  ASSERT_TRUE(home && *home);
  EXPECT_EQ((*home)->removed, 1u);
  EXPECT_FALSE(fs::exists(ws1 / "made.txt"));
  EXPECT_FALSE(fs::exists(path));

  // Another form (an older engine's journal begins with a record's length): kept, an error.
  write_file(path, std::string("\x30\x00\x00\x00 older journal", 18));
  const auto older = put_back_killed_unpack(path, ws1);
  ASSERT_FALSE(older);
  EXPECT_NE(older.error().display().find("not a journal of this engine's form"), std::string::npos);
  EXPECT_TRUE(fs::exists(path));
  fs::remove(path);
  fs::create_symlink(ws1 / "target", path);
  const auto linked = put_back_killed_unpack(path, ws1);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().display().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(JournalWriter::create(path, journal_test_header(ws1, "s", "t")));
  EXPECT_FALSE(fs::exists(ws1 / "target"));
}

}  // namespace
}  // namespace zv
