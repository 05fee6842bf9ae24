#include "fs/fs_operations.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>

#include <atomic>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "fs/read_limit.hpp"
#include "mutation/change_set_limit.hpp"
#include "mutation/slot.hpp"
#include "mutation/window_manager.hpp"
#include "shadow_git/shadow_repository.hpp"
#include "shadow_git/snapshot_manager.hpp"
#include "shadow_git/stat_cache.hpp"
#include "storage/db.hpp"
#include "storage/sqlite.hpp"
#include "trace/trace_recorder.hpp"

namespace zv {
namespace {

namespace fs = std::filesystem;

// The real services on a temporary workspace whose data directory sits inside it; foreign
// keys are off so any agent run id is accepted.
class FsOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-fs-ops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ws_ = tmpl;
    const auto data = ws_ / ".ostrel";
    fs::create_directories(data / "shadow");
    auto db = sqlite::create_shared_db(data / "zevirodev.db", true);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_ = *db;
    auto repo = ShadowRepository::init(data / "shadow");
    ASSERT_TRUE(repo.has_value()) << repo.error().display();
    snapshots_ = std::make_shared<SnapshotManager>(*repo, ws_, data);
    slot_ = slot::create_shared_slot(5000);
    windows_ = std::make_shared<MutationWindowManager>(db_);
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(ws_);
  }

  FsOperations make(std::shared_ptr<TraceRecorder> traces) const {
    return FsOperations(ws_, db_, slot_, windows_, snapshots_, std::move(traces));
  }
  // The file operations with change sets whose texts may hold `budget` bytes for `file`.
  FsOperations make_with_budget(const std::string& file, std::uint64_t budget) const {
    const std::uint64_t fixed = 1000 - ChangeSetLimit(1000).text_budget(ws_ / file);
    return FsOperations(ws_, db_, slot_, windows_, snapshots_, nullptr,
                        ChangeSetLimit(fixed + budget));
  }

  // The first column of the first row as text ("NULL" for NULL, "" for no row).
  std::string text(const std::string& sql) {
    auto out = db_->call([sql](sqlite3* c) {
      sqlite3_stmt* stmt = nullptr;
      std::string value;
      if (sqlite3_prepare_v2(c, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* bytes = sqlite3_column_text(stmt, 0);
        value = bytes ? reinterpret_cast<const char*>(bytes) : "NULL";
      }
      sqlite3_finalize(stmt);
      return value;
    });
    return out.value_or("<db error>");
  }

  std::int64_t count(const char* table) {
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    auto n = db_->call([sql](sqlite3* c) {
      sqlite3_stmt* stmt = nullptr;
      std::int64_t out = -1;
      if (sqlite3_prepare_v2(c, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        out = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
      return out;
    });
    return n.value_or(-1);
  }

  std::string integrity_check() {
    auto text = db_->call([](sqlite3* c) {
      sqlite3_stmt* stmt = nullptr;
      std::string out;
      if (sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
      return out;
    });
    return text.value_or("");
  }

  // Runs `change` while the shadow repository is held, as a long before snapshot holds it; once
  // the change has the slot (so it waits on the repository for its before snapshot), `meanwhile`
  // runs, then the repository is let go. Answers what the change answered.
  Result<FsResult> while_before_snapshot_waits(const std::function<Result<FsResult>()>& change,
                                               const std::function<void()>& meanwhile,
                                               const std::string& label) {
    using namespace std::chrono_literals;
    std::promise<void> locked;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
      snapshots_->repo().with_repo_mut([&](auto*) {
        locked.set_value();
        released.wait();
        return 0;
      });
    });
    locked.get_future().wait();
    std::optional<Result<FsResult>> result;
    std::thread worker([&] { result = change(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!slot_->is_held() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(slot_->is_held()) << label;
    meanwhile();
    release.set_value();
    holder.join();
    worker.join();
    return std::move(*result);
  }

  static std::string first_bytes(const fs::path& path, std::size_t n) {
    std::string bytes(n, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
  }

  fs::path ws_;
  std::shared_ptr<AsyncDb> db_;
  std::shared_ptr<SnapshotManager> snapshots_;
  std::shared_ptr<MutationSlot> slot_;
  std::shared_ptr<MutationWindowManager> windows_;
  const ExecutionContext ctx_{"run-1", std::nullopt};
};

TEST_F(FsOperationsTest, ResolvesByPlainJoiningWithoutNormalising) {
  const auto ops = make(nullptr);
  EXPECT_EQ(ops.resolve_path("a/b.txt"), ws_ / "a/b.txt");
  EXPECT_EQ(ops.resolve_path("./a.txt").native(), ws_.native() + "/./a.txt");
  EXPECT_EQ(ops.resolve_path("../up").native(), ws_.native() + "/../up");
  EXPECT_EQ(ops.resolve_path("").native(), ws_.native() + "/");
  EXPECT_EQ(ops.resolve_path("/etc/hosts"), fs::path("/etc/hosts"));
}

TEST_F(FsOperationsTest, MutationsSucceedWithoutTraceRecorderAndFreeTheSlot) {
  const auto ops = make(nullptr);
  auto written = ops.write("d/f.txt", "one\n", ctx_);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(written->bytes_written, 4u);
  EXPECT_FALSE(slot_->is_held());
  auto patched = ops.apply_patch("d/f.txt", "+two", ctx_);
  ASSERT_TRUE(patched.has_value()) << patched.error().display();
  EXPECT_EQ(*ops.read("d/f.txt"), "one\ntwo\n");
  auto removed = ops.remove("d/f.txt", ctx_);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_FALSE(removed->bytes_written.has_value());
  auto made = ops.create_dir("e/f", ctx_);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->change_id.has_value());
  EXPECT_TRUE(made->snapshot_id.has_value());
  EXPECT_EQ(count("snapshots"), 6);
  EXPECT_EQ(count("mutation_windows"), 3);
  EXPECT_EQ(count("change_sets"), 3);
  EXPECT_FALSE(slot_->is_held());
  EXPECT_TRUE(windows_->active_ids().empty());
}

TEST_F(FsOperationsTest, AnOutsideChangeRightAfterAWriteIsInTheNextSnapshot) {
  const auto ops = make(nullptr);
  for (int round = 0; round < 20; ++round) {
    auto written = ops.write("d/f.txt", "engine " + std::to_string(round % 10), ctx_);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    std::ofstream(ws_ / "d/f.txt") << "outer " + std::to_string(round % 10) << "!";
    const auto tree = snapshots_->create_snapshot();
    snapshots_->stat_cache().clear();
    const auto from_scratch = snapshots_->create_snapshot();
    ASSERT_TRUE(tree && from_scratch);
    ASSERT_EQ(*tree, *from_scratch) << "round " << round;
  }
}

TEST_F(FsOperationsTest, FailureAfterOpeningTheWindowKeepsItListedAndFreesTheSlot) {
  const auto ops = make(std::make_shared<TraceRecorder>(db_, "env"));
  fs::create_directory(ws_ / "adir");
  auto refused = ops.write("adir", "x", ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "IO error: Is a directory (os error 21)");
  EXPECT_EQ(windows_->active_ids().size(), 1u);
  EXPECT_EQ(count("snapshots"), 1);
  EXPECT_FALSE(slot_->is_held());
}

// Another holder (a mutating command, say) keeps the slot past the wait: the write gives up
// with the time-out and has touched nothing.
TEST_F(FsOperationsTest, HeldSlotTimesOutBeforeAnythingIsTouched) {
  const auto ops = make(nullptr);
  auto holder = slot_->try_acquire("task-1", "run-2");
  ASSERT_TRUE(holder.has_value());
  auto refused = ops.write("f.txt", "x", ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Mutation slot timeout after 5000ms");
  EXPECT_FALSE(fs::exists(ws_ / "f.txt"));
  EXPECT_EQ(count("snapshots"), 0);
  EXPECT_EQ(slot_->holder_info()->execution_id, "task-1");
}

// A command may swap a folder for a link into the data directory while the before snapshot runs
// (here: while it waits for the repository). The change is made through the path as resolved
// right before it, so it is refused, and the database keeps every byte and row.
TEST_F(FsOperationsTest, AFolderSwappedForALinkDuringTheBeforeSnapshotRedirectsNoChange) {
  using namespace std::chrono_literals;
  const auto ops = make(nullptr);
  const fs::path db_file = ws_ / ".ostrel" / "zevirodev.db";
  const std::string header = first_bytes(db_file, 16);
  ASSERT_EQ(header, std::string("SQLite format 3\0", 16));
  struct Case {
    std::string path;
    std::function<Result<FsResult>(const std::string&)> run;
    std::int64_t rows_left;  // the before row of a bracketed change
  };
  const Case cases[] = {
      {"sub/zevirodev.db", [&](const std::string& p) { return ops.write(p, "x", ctx_); }, 1},
      {"sub/zevirodev.db", [&](const std::string& p) { return ops.apply_patch(p, "+x", ctx_); }, 1},
      {"sub/zevirodev.db", [&](const std::string& p) { return ops.remove(p, ctx_); }, 1},
      {"sub/new/deeper", [&](const std::string& p) { return ops.create_dir(p, ctx_); }, 0},
  };
  for (const auto& c : cases) {
    fs::create_directory(ws_ / "sub");
    std::ofstream(ws_ / "sub" / "zevirodev.db") << "decoy\n";
    const auto rows = count("snapshots");
    const auto windows = windows_->active_ids().size();

    // The slot is taken after the early checks, right before the before snapshot.
    const auto result =
        while_before_snapshot_waits([&] { return c.run(c.path); },
                                    [&] {
                                      fs::rename(ws_ / "sub", ws_ / "sub-old");
                                      fs::create_directory_symlink(".ostrel", ws_ / "sub");
                                    },
                                    c.path);

    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().display(),
              "Invalid operation: Path is inside the engine's data directory: " + c.path);
    EXPECT_EQ(first_bytes(db_file, 16), header);
    EXPECT_EQ(integrity_check(), "ok");
    EXPECT_EQ(count("snapshots"), rows + c.rows_left);
    EXPECT_EQ(windows_->active_ids().size(), windows + c.rows_left);
    EXPECT_EQ(count("change_sets"), 0);
    EXPECT_FALSE(fs::exists(ws_ / ".ostrel" / "new"));
    EXPECT_EQ(first_bytes(ws_ / "sub-old" / "zevirodev.db", 16), "decoy\n");
    EXPECT_FALSE(slot_->is_held());
    fs::remove(ws_ / "sub");
    fs::remove_all(ws_ / "sub-old");
  }
}

// Another writer appends a line while the before snapshot waits for the repository (a terminal
// writing to the file the agent patches). The patch is made on the text the file holds after the
// snapshot, so both lines stay; fs_write replaces the whole text, and records as its old text the
// text it replaced. Either way the change set's old text is what the file held when changed.
TEST_F(FsOperationsTest, AWriterDuringTheBeforeSnapshotIsPatchedNotOverwritten) {
  using namespace std::chrono_literals;
  const auto ops = make(nullptr);
  struct Case {
    const char* name;
    std::function<Result<FsResult>()> run;
    std::string file_after;
  };
  const Case cases[] = {
      {"patch", [&] { return ops.apply_patch("log.txt", "+patched", ctx_); },
       "one\nother\npatched\n"},
      {"write", [&] { return ops.write("log.txt", "whole\n", ctx_); }, "whole\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(ws_ / "log.txt", std::ios::trunc) << "one\n";
    const auto result = while_before_snapshot_waits(
        c.run, [&] { std::ofstream(ws_ / "log.txt", std::ios::app) << "other\n"; }, c.name);

    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(first_bytes(ws_ / "log.txt", 100), c.file_after) << c.name;
    EXPECT_EQ(text("SELECT content_before||'|'||content_after FROM change_sets WHERE id='" +
                   *result->change_id + "'"),
              "one\nother\n|" + c.file_after)
        << c.name;
    EXPECT_FALSE(slot_->is_held());
  }
}

// A file that changes all the time (here its mode, so no byte of the other writer can be lost
// meanwhile): each attempt finds it changed right before the replacement, so the patch is made
// again on what it holds, and past a few attempts it is refused and writes nothing, leaving the
// before row and the open window. Should an attempt get through, the file holds the patch's line.
// fs_write's last writer wins all the same; it records no old text it cannot be sure it replaced.
TEST_F(FsOperationsTest, APatchOfAFileThatKeepsChangingIsRefusedAndWritesNothing) {
  const auto ops = make(nullptr);
  const fs::path file = ws_ / "busy.txt";
  std::ofstream(file) << "one\n";
  const auto while_changing = [&](auto&& run) {
    std::atomic<bool> stop = false;
    std::thread other([&] {
      for (int i = 0; !stop; ++i) ::chmod(file.c_str(), i % 2 == 0 ? 0600 : 0644);
    });
    auto result = run();
    stop = true;
    other.join();
    return result;
  };
  auto patched = while_changing([&] { return ops.apply_patch("busy.txt", "+patched", ctx_); });
  if (patched.has_value()) {
    EXPECT_EQ(first_bytes(file, 100), "one\npatched\n");
    EXPECT_EQ(count("change_sets"), 1);
  } else {
    EXPECT_EQ(patched.error().code(), -32600);
    EXPECT_EQ(patched.error().display(),
              "Invalid operation: File changed while it was being patched: busy.txt");
    EXPECT_EQ(first_bytes(file, 100), "one\n");
    EXPECT_EQ(count("change_sets"), 0);
    EXPECT_EQ(count("snapshots"), 1);
    EXPECT_EQ(windows_->active_ids().size(), 1u);
  }
  EXPECT_FALSE(slot_->is_held());

  auto written = while_changing([&] { return ops.write("busy.txt", "whole\n", ctx_); });
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(first_bytes(file, 100), "whole\n");
  const std::string before =
      text("SELECT coalesce(content_before,'NULL') FROM change_sets WHERE id='" +
           *written->change_id + "'");
  const std::string replaced = patched ? "one\npatched\n" : "one\n";
  EXPECT_TRUE(before == "NULL" || before == replaced) << before;
  for (const auto& entry : fs::directory_iterator(ws_)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// A 10 MB log another writer keeps appending to (64 KiB a millisecond, as a busy build log
// grows) gives every read of it more than it reported when opened: the patch is not refused as
// too large, but made again and, past its attempts, refused as a file that kept changing, with
// nothing written and the before row and open window a refused patch leaves. fs_write replaces it
// all the same and records no old text it could not read whole. Should an attempt get through
// while the writer is held off the processor, the patch is in the file.
TEST_F(FsOperationsTest, AFileThatGrowsWhileItIsReadIsAChangedFileNotATooLargeOne) {
  const auto ops = make(nullptr);
  const fs::path file = ws_ / "log.txt";
  std::string old_text;
  while (old_text.size() < 10'000'000) old_text += "an old line of the log\n";
  std::ofstream(file, std::ios::binary) << old_text;
  const auto while_appended = [&](auto&& run) {
    std::atomic<bool> stop = false;
    std::atomic<int> appends = 0;
    std::thread writer([&] {
      using namespace std::chrono_literals;
      std::string chunk;
      while (chunk.size() < 64 * 1024) chunk += "a new line of the log\n";
      std::ofstream log(file, std::ios::binary | std::ios::app);
      while (!stop) {
        log << chunk << std::flush;
        ++appends;
        std::this_thread::sleep_for(1ms);
      }
    });
    while (appends == 0) std::this_thread::yield();
    auto result = run();
    stop = true;
    writer.join();
    return result;
  };
  const auto patched = while_appended([&] { return ops.apply_patch("log.txt", "+patched", ctx_); });
  const std::string after = first_bytes(file, fs::file_size(file));
  if (patched.has_value()) {
    EXPECT_TRUE(after.ends_with("\npatched\n"));
    EXPECT_EQ(count("change_sets"), 1);
  } else {
    EXPECT_EQ(patched.error().code(), -32600);
    EXPECT_EQ(patched.error().display(),
              "Invalid operation: File changed while it was being patched: log.txt");
    EXPECT_TRUE(after.starts_with(old_text));
    EXPECT_EQ(after.find("patched"), std::string::npos);
    EXPECT_EQ(count("change_sets"), 0);
    EXPECT_EQ(count("snapshots"), 1);
    EXPECT_EQ(windows_->active_ids().size(), 1u);
  }
  EXPECT_FALSE(slot_->is_held());

  const auto written = while_appended([&] { return ops.write("log.txt", "whole\n", ctx_); });
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(first_bytes(file, 100), "whole\n");
  const std::string before =
      text("SELECT coalesce(length(content_before),'NULL') FROM change_sets WHERE id='" +
           *written->change_id + "'");
  EXPECT_TRUE(before == "NULL" || std::stoull(before) > old_text.size()) << before;
}

// A change whose old or new text does not fit a change set is made and recorded without that
// text and without a diff: the window closes on the after tree as usual.
TEST_F(FsOperationsTest, TextsTooLargeForAChangeSetAreLeftOutOfIt) {
  const auto ops = make_with_budget("big.txt", 16);
  const std::string large(40, 'L');
  struct Step {
    const char* name;
    bool remove;
    std::string content;
    std::string expected;  // operation|content_before|content_after|diff
  };
  const Step steps[] = {
      {"create_over", false, large, "create|NULL|NULL|NULL"},
      {"old_over", false, "small", "modify|NULL|small|NULL"},
      {"new_over", false, large, "modify|small|NULL|NULL"},
      {"delete_over", true, "", "delete|NULL|NULL|NULL"},
  };
  for (const Step& step : steps) {
    auto done =
        step.remove ? ops.remove("big.txt", ctx_) : ops.write("big.txt", step.content, ctx_);
    ASSERT_TRUE(done.has_value()) << step.name << ": " << done.error().display();
    EXPECT_EQ(text("SELECT operation||'|'||coalesce(content_before,'NULL')||'|'||"
                   "coalesce(content_after,'NULL')||'|'||coalesce(diff,'NULL') FROM change_sets "
                   "WHERE id='" +
                   *done->change_id + "'"),
              step.expected)
        << step.name;
    EXPECT_EQ(text("SELECT w.snapshot_after FROM mutation_windows w JOIN change_sets c ON "
                   "c.mutation_window_id = w.id WHERE c.id='" +
                   *done->change_id + "'"),
              *done->snapshot_id)
        << step.name;
    if (step.remove) {
      EXPECT_FALSE(fs::exists(ws_ / "big.txt")) << step.name;
    } else {
      EXPECT_EQ(*ops.read("big.txt"), step.content) << step.name;
    }
  }
  EXPECT_TRUE(windows_->active_ids().empty());
  EXPECT_EQ(count("snapshots"), 8);
  EXPECT_FALSE(slot_->is_held());
}

// A patch whose file or result would not fit a change set is refused before the slot, the
// snapshots or the file are touched.
TEST_F(FsOperationsTest, PatchesTooLargeForAChangeSetAreRefusedBeforeAnything) {
  const auto ops = make_with_budget("p.txt", 16);
  const std::uint64_t row = 1000 - ChangeSetLimit(1000).text_budget(ws_ / "p.txt") + 16;
  const std::string refused =
      "Invalid operation: File too large to patch: p.txt (a change set "
      "stores at most " +
      std::to_string(row) + " bytes)";
  struct Case {
    const char* name;
    std::string content;
    std::string patch;
  };
  const Case cases[] = {
      {"file_over", std::string(17, 'f'), "-f"},
      {"result_over", "0123456789\n", "+abcde"},
  };
  for (const Case& c : cases) {
    std::ofstream(ws_ / "p.txt") << c.content;
    auto patched = ops.apply_patch("p.txt", c.patch, ctx_);
    ASSERT_FALSE(patched.has_value()) << c.name;
    EXPECT_EQ(patched.error().code(), -32600) << c.name;
    EXPECT_EQ(patched.error().display(), refused) << c.name;
    EXPECT_EQ(*ops.read("p.txt"), c.content) << c.name;
  }
  EXPECT_EQ(count("snapshots"), 0);
  EXPECT_FALSE(slot_->is_held());
  // A result within the budget is patched.
  EXPECT_TRUE(ops.apply_patch("p.txt", "-789", ctx_).has_value());
  EXPECT_EQ(*ops.read("p.txt"), "0123456\n");
}

// One fs_read answers at most its bound: a file of exactly the bound is read, one byte more is
// refused by its size with the path as sent.
TEST_F(FsOperationsTest, ReadAnswersUpToItsBound) {
  const auto ops = make(nullptr);
  const fs::path file = ws_ / "sparse.bin";
  std::ofstream(file).close();
  fs::resize_file(file, kReadLimitBytes);
  auto whole = ops.read("sparse.bin");
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_EQ(whole->size(), kReadLimitBytes);
  whole = {};
  fs::resize_file(file, kReadLimitBytes + 1);
  auto refused = ops.read("sparse.bin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), -32600);
  EXPECT_EQ(refused.error().display(),
            "Invalid operation: File too large to read: sparse.bin (fs_read answers at most "
            "134217728 bytes)");
}

}  // namespace
}  // namespace zv
