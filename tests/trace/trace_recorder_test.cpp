// The trace recorder over a real database: which runs are traced, where their records go, and
// that nothing reaches the database for an untraced run.
#include "trace/trace_recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "trace/own_environment.hpp"
#include "trace/trace_db_fixture.hpp"

namespace zv {
namespace {

using testing_trace::TraceDbFixture;

// Each test builds a recorder on the fixture's database, drives it through start_trace, record and
// complete_trace, and checks the tables with plain SQL. SetUp adds the "env" row because a start
// that names an environment without a row fails. A run counts as traced from a successful start
// until the next completion, even one that fails, and the tests look before, inside and after that
// span. The last test covers register_own_environment, whose row must be enough for a start to
// succeed.
class TraceRecorderTest : public TraceDbFixture {
 protected:
  void SetUp() override {
    TraceDbFixture::SetUp();
    add_environment("env");
  }
  // The path goes into both the details and file_path; tests with several records sort and match
  // on file_path. The run given here fills only the record's own id, which the recorder does not
  // use to choose a trace.
  static TraceRecord record_for(const std::string& run, const std::string& path = "a.txt") {
    TraceRecord r = TraceRecord::make("fs_write", run, Json{{"path", path}});
    r.file_path = path;
    return r;
  }
  // The count comes back as text, so callers compare it with "0" or "1". The table name is spliced
  // into the SQL, so pass only literal names.
  std::string count(const std::string& table) { return scalar("SELECT count(*) FROM " + table); }
};

TEST_F(TraceRecorderTest, UntracedRunDropsRecordsAndCompletesWithoutWork) {
  TraceRecorder recorder(db_, "env");
  // Success here means only that nothing went wrong: the record is dropped, and the caller is not
  // told.
  EXPECT_TRUE(recorder.record("never-started", record_for("never-started")).has_value());
  EXPECT_TRUE(recorder.complete_trace("never-started").has_value());
  EXPECT_EQ(count("execution_traces"), "0");
  EXPECT_EQ(count("trace_records"), "0");
}

TEST_F(TraceRecorderTest, TracedRunFilesRecordsAndCompletesOnce) {
  TraceRecorder recorder(db_, "env");
  auto trace = recorder.start_trace("run", "t");
  ASSERT_TRUE(trace.has_value()) << trace.error().display();
  EXPECT_EQ(scalar("SELECT environment_id FROM execution_traces"), "env");

  // The lookup goes by the argument, not by the record's own execution id.
  ASSERT_TRUE(recorder.record("run", record_for("something-else")).has_value());
  EXPECT_EQ(scalar("SELECT execution_trace_id FROM trace_records"), *trace);

  ASSERT_TRUE(recorder.complete_trace("run").has_value());
  EXPECT_EQ(scalar("SELECT status FROM execution_traces"), "completed");
  // Kept so that the check after the second completion can show the stored text was not rewritten.
  const std::string data = scalar("SELECT trace_data FROM execution_traces");
  auto parsed = read_json_text(data);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  // The copy in trace_data names the trace, neither "run" nor the "something-else" the record was
  // made with.
  EXPECT_EQ((*parsed)[0]["execution_id"], *trace);

  // The run is untraced now: a second completion does nothing and later records are dropped.
  ASSERT_TRUE(recorder.complete_trace("run").has_value());
  ASSERT_TRUE(recorder.record("run", record_for("run")).has_value());
  EXPECT_EQ(scalar("SELECT trace_data FROM execution_traces"), data);
  EXPECT_EQ(count("trace_records"), "1");
}

TEST_F(TraceRecorderTest, SecondStartForOneRunReplacesTheFirst) {
  TraceRecorder recorder(db_, "env");
  const std::string first = recorder.start_trace("run", "t").value();
  const std::string second = recorder.start_trace("run", "t").value();
  ASSERT_TRUE(recorder.record("run", record_for("run")).has_value());
  ASSERT_TRUE(recorder.complete_trace("run").has_value());

  EXPECT_EQ(scalar("SELECT execution_trace_id FROM trace_records"), second);
  // Replacing a trace does not end it. Completion reaches only the trace the run points to now, so
  // the first row stays active and has no records.
  EXPECT_EQ(scalar("SELECT status FROM execution_traces WHERE id = '" + first + "'"), "active");
  EXPECT_EQ(scalar("SELECT status FROM execution_traces WHERE id = '" + second + "'"), "completed");
}

TEST_F(TraceRecorderTest, FailedStartLeavesTheRunUntraced) {
  TraceRecorder recorder(db_, "env-without-row");
  // A failed start must not leave the run remembered; otherwise the record and completion below
  // would go to the database instead of succeeding as no-ops.
  EXPECT_FALSE(recorder.start_trace("run", "t").has_value());
  EXPECT_TRUE(recorder.record("run", record_for("run")).has_value());
  EXPECT_TRUE(recorder.complete_trace("run").has_value());
  EXPECT_EQ(count("execution_traces"), "0");
  EXPECT_EQ(count("trace_records"), "0");
}

TEST_F(TraceRecorderTest, RunsAreTracedSeparately) {
  TraceRecorder recorder(db_, "env");
  const std::string a = recorder.start_trace("run-a", "t").value();
  const std::string b = recorder.start_trace("run-b", "t").value();
  ASSERT_TRUE(recorder.record("run-a", record_for("run-a", "1")).has_value());
  ASSERT_TRUE(recorder.record("run-b", record_for("run-b", "2")).has_value());
  ASSERT_TRUE(recorder.record("run-a", record_for("run-a", "3")).has_value());
  ASSERT_TRUE(recorder.complete_trace("run-b").has_value());

  // Sorted by path, the owners alternate a, b, a, so a recorder that filed everything under the
  // latest trace would fail here.
  EXPECT_EQ(rows("SELECT execution_trace_id, file_path FROM trace_records ORDER BY file_path"),
            (std::vector<std::string>{a + "|1", b + "|2", a + "|3"}));
  EXPECT_EQ(scalar("SELECT status FROM execution_traces WHERE id = '" + a + "'"), "active");
  // run-a is still traced.
  ASSERT_TRUE(recorder.record("run-a", record_for("run-a", "4")).has_value());
  EXPECT_EQ(count("trace_records"), "4");
}

TEST_F(TraceRecorderTest, ClosedDatabaseFailsOnlyTheStepsThatNeedIt) {
  TraceRecorder recorder(db_, "env");
  // The start has to come before the close, because only a traced run makes record and
  // complete_trace touch the database.
  ASSERT_TRUE(recorder.start_trace("run", "t").has_value());
  db_->close_for_test();

  EXPECT_FALSE(recorder.start_trace("other", "t").has_value());
  EXPECT_TRUE(recorder.record("untraced", record_for("untraced")).has_value());
  auto stored = recorder.record("run", record_for("run"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().async_sqlite().is_connection_closed());
  // The failed completion still forgets the run.
  EXPECT_FALSE(recorder.complete_trace("run").has_value());
  // This succeeds only because the run is already untraced, so a failed completion cannot be
  // retried through the recorder.
  EXPECT_TRUE(recorder.complete_trace("run").has_value());
}

TEST_F(TraceDbFixture, OwnEnvironmentIsRegisteredOnceAndAnExistingRowKept) {
  ASSERT_TRUE(register_own_environment(*db_, "env-a", false).has_value());
  // The flag differs from the first call on purpose: env-a must stay "local" below, while env-r,
  // first registered with true, becomes "remote".
  ASSERT_TRUE(register_own_environment(*db_, "env-a", true).has_value());
  ASSERT_TRUE(register_own_environment(*db_, "env-r", true).has_value());
  EXPECT_EQ(rows("SELECT id, name, mode, status, parent_environment_id, metadata FROM "
                 "environments ORDER BY id"),
            (std::vector<std::string>{"env-a|env-a|local|active|NULL|NULL",
                                      "env-r|env-r|remote|active|NULL|NULL"}));
  // Both timestamps must be the same text, with a numeric offset rather than the letter Z. The
  // count of 2 shows that this holds for both rows.
  EXPECT_EQ(scalar("SELECT count(*) FROM environments WHERE created_at = updated_at AND "
                   "created_at LIKE '%+00:00'"),
            "2");

  // With the row in place, traces open while keys are enforced.
  TraceRecorder recorder(db_, "env-a");
  EXPECT_TRUE(recorder.start_trace("run", "t").has_value());
}

}  // namespace
}  // namespace zv
