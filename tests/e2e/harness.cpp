/*
 * Runs a child process over pipes and lets a test talk to it in lines of JSON-RPC, or run it to
 * its end and collect its output. The constructor of EngineProcess spawns the child and starts two
 * reader threads that move its stdout and stderr into buffers shared under mutex_. The test's
 * thread takes lines from there and sorts them into responses and notifications, two stores that
 * have no lock and so belong to that one thread. The command helpers at the end go through the
 * same class, closing stdin before they wait for the exit.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

extern char** environ;

namespace zv::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Starts from the test's own environment, applies the changes and returns "NAME=value" strings.
// Only the first '=' splits an entry, so "A=b=c" gives the name A and the value "b=c".
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may accept only part of the bytes, so the loop drops what was written and tries again
    // with the rest.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the child closed its end: what it did not read is its business
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Resetting to -1 makes a second call harmless: without it, a later close could hit an unrelated
// descriptor that got the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads `fd` until end of file or until `stop`; hands each chunk to `sink`.
template <class Sink>
void drain(int fd, const std::atomic<bool>& stop, Sink sink) {
  char buffer[65536];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms timeout bounds how long a raised `stop` goes unnoticed while the pipe is silent. A
    // timeout (0) or an interrupted poll goes back to the loop condition.
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // A read of zero bytes means that every write end is closed, including copies inherited by the
    // child's own children.
    if (n == 0) return;
    sink(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TempDir

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so it needs a writable buffer that belongs to this
  // function.
  std::string pattern = (std::filesystem::temp_directory_path() / "zv-e2e-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  // An empty path means that the constructor made no directory, so there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  // Make everything writable first, so read-only leftovers of a test do not stay behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// `relative` must not be an absolute path: operator/ would then drop path_ and the file would land
// outside the directory. An existing file is replaced.
std::filesystem::path TempDir::write_file(const std::filesystem::path& relative,
                                          std::string_view content) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full;
}

// ---------------------------------------------------------------------------------------------
// EngineProcess

namespace {

struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  EnvChanges env;
  std::optional<std::filesystem::path> stdin_file;
  bool close_stdout = false;
};

}  // namespace

// Returns the child's pid, or -1 after a test failure; the three descriptors are set only on
// success. SIGPIPE is ignored in the test process so that writing to a child that has gone gives
// an error instead of ending the tests. The child restores the default, because an ignored signal
// stays ignored across exec.
static pid_t spawn(const SpawnRequest& req, int& stdin_fd, int& stdout_fd, int& stderr_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int stdin_source = -1;
  if (req.stdin_file) {
    stdin_source = ::open(req.stdin_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_source < 0) {
      ADD_FAILURE() << "cannot open stdin file " << *req.stdin_file;
      return -1;
    }
  } else if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return -1;
  }
  // O_CLOEXEC keeps the original pipe ends out of the new program; the dup2 copies on 0, 1 and 2
  // lose the flag and survive. A child that kept the write end of its own stdin would never see
  // end of file there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return -1;
  }
  if (!req.stdin_file) stdin_source = in_pipe[0];

  std::vector<std::string> argv_text;
  argv_text.push_back(req.program);
  for (const auto& a : req.args) argv_text.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since a growing vector may move its
  // strings and leave earlier pointers dangling.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(req.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = req.cwd.string();

  // Arguments, environment and cwd are all prepared before this point. Reader threads of another
  // EngineProcess may be running, and a lock they hold at the fork, such as the allocator's, would
  // stay locked for good in the child.
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (pid == 0) {
    ::dup2(stdin_source, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (req.close_stdout) ::close(1);
    // Setup failures in the child show up only as exit codes: 126 when the directory cannot be
    // entered, 127 when the program cannot be executed.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(stdin_source);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its copies of the child's ends, so the readers can see end of file once
  // the child is gone. With a stdin file there is no pipe, and -1 makes send_raw() report a
  // failure.
  stdin_fd = req.stdin_file ? -1 : in_pipe[1];
  stdout_fd = out_pipe[0];
  stderr_fd = err_pipe[0];
  return pid;
}

// Builds options only, starting nothing, so a caller can still change them before constructing the
// process. `extra` follows the fixed arguments.
EngineOptions EngineProcess::in_workspace(const std::filesystem::path& workspace,
                                          std::vector<std::string> extra) {
  EngineOptions options;
  options.args = {"--environment-id", "env-test"};
  for (auto& a : extra) options.args.push_back(std::move(a));
  options.cwd = workspace;
  return options;
}

EngineProcess::EngineProcess(EngineOptions options) {
  SpawnRequest req;
  req.program = options.program.empty() ? std::string(ZV_ENGINE_BINARY) : options.program;
  req.args = std::move(options.args);
  req.cwd = std::move(options.cwd);
  req.env = std::move(options.env);
  // The engine gets plain log lines unless a test asks otherwise; outside programs get the
  // environment unchanged apart from the caller's changes.
  // A log filter in the test's own environment must not change what the engine logs.
  if (options.program.empty()) {
    // An entry from the caller wins, even a nullopt one, which removes the variable.
    if (!req.env.contains("NO_COLOR")) req.env["NO_COLOR"] = "1";
    if (!req.env.contains("OSTREL_LOG")) req.env["OSTREL_LOG"] = std::nullopt;
  }
  req.stdin_file = std::move(options.stdin_file);
  req.close_stdout = options.close_stdout;
  pid_ = spawn(req, stdin_fd_, stdout_fd_, stderr_fd_);
  // No readers start without a child, so the destructor has no threads to join.
  if (pid_ < 0) return;
  // The readers start last, when the descriptors they use are already set.
  stdout_reader_ = std::thread([this] { read_stdout_loop(); });
  stderr_reader_ = std::thread([this] { read_stderr_loop(); });
}

// The order matters: the child is killed and reaped if wait_exit() has not done so, then the
// readers are stopped and joined, and only then are their descriptors closed. Closing earlier
// could leave a reader polling a number already reused for another file.
EngineProcess::~EngineProcess() {
  close_stdin();
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_ = ExitStatus{};
  }
  stop_readers_ = true;
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void EngineProcess::read_stdout_loop() {
  drain(stdout_fd_, stop_readers_, [this](std::string_view chunk) {
    std::lock_guard lock(mutex_);
    raw_stdout_.append(chunk);
    // What is left in partial_ holds no newline, so the search starts at the new bytes. With "ab"
    // left over and the chunk "c\nd\ne", it starts at 2, yields "abc" and "d", and keeps "e".
    std::size_t search_from = partial_.size();
    partial_.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl = partial_.find('\n', search_from); nl != std::string::npos;
         nl = partial_.find('\n', start)) {
      lines_.push_back(partial_.substr(start, nl - start));
      start = nl + 1;
    }
    partial_.erase(0, start);
    lines_ready_.notify_all();
  });
  std::lock_guard lock(mutex_);
  // A last line without a newline is still delivered. It must be queued before stdout_closed_ is
  // set, as read_line() takes an empty queue after that flag as the end.
  if (!partial_.empty()) lines_.push_back(std::move(partial_));
  partial_.clear();
  stdout_closed_ = true;
  lines_ready_.notify_all();
}

void EngineProcess::read_stderr_loop() {
  drain(stderr_fd_, stop_readers_, [this](std::string_view chunk) {
    std::lock_guard lock(mutex_);
    stderr_.append(chunk);
  });
  std::lock_guard lock(mutex_);
  stderr_closed_ = true;
  // wait_exit() waits on the same condition variable for both streams to close.
  lines_ready_.notify_all();
}

void EngineProcess::send(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  send_raw(text);
}

void EngineProcess::send_raw(std::string_view bytes) {
  if (stdin_fd_ < 0) {
    ADD_FAILURE() << "the engine's stdin is not a pipe or is closed";
    return;
  }
  write_all(stdin_fd_, bytes);
}

void EngineProcess::close_stdin() { close_fd(stdin_fd_); }

std::optional<std::string> EngineProcess::read_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  lines_ready_.wait_for(lock, limit, [&] { return !lines_.empty() || stdout_closed_; });
  // The queue is tested rather than the closed flag, so lines that arrived before the end of
  // output are still handed out one by one.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::vector<std::string> EngineProcess::read_all_lines() {
  std::vector<std::string> out;
  while (auto line = read_line()) out.push_back(std::move(*line));
  return out;
}

// Takes the next message that is not a notification. Ids are not compared, so answers pair with
// requests by order.
Json EngineProcess::next_response(std::chrono::milliseconds limit) {
  // wait_notification() may already have read a response off the stream; those are older than
  // anything still queued, so they go first.
  if (!unclaimed_responses_.empty()) {
    Json first = std::move(unclaimed_responses_.front());
    unclaimed_responses_.pop_front();
    return first;
  }
  // One deadline covers the whole search, so a steady flow of notifications cannot extend the
  // wait.
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto line = read_line(left);
    if (!line) break;
    Json message = Json::parse(*line, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) {
      ADD_FAILURE() << "the engine wrote a line that is not JSON: " << line->substr(0, 200);
      // A line that is not JSON fails the test, but reading goes on, so the real response can
      // still be returned.
      continue;
    }
    if (message.is_object() && message.contains("method") && !message.contains("id")) {
      notifications_.push_back(std::move(message));
      continue;
    }
    return message;
  }
  ADD_FAILURE() << "no response from the engine; stderr so far:\n" << stderr_text();
  return Json();
}

Json EngineProcess::request(std::string_view method, const Json& params,
                            std::chrono::milliseconds limit) {
  Json message = {{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"id", next_id_++}};
  // Null params are left out of the message altogether instead of being sent as null.
  if (!params.is_null()) message["params"] = params;
  send(message.dump());
  return next_response(limit);
}

Json EngineProcess::request_line(std::string_view line) {
  send(line);
  return next_response(kWaitLimit);
}

static Json expect_member(EngineProcess& engine, std::string_view method, const Json& params,
                          const char* member) {
  const Json answer = engine.request(method, params);
  EXPECT_TRUE(answer.contains(member)) << method << " " << params.dump() << " -> " << answer.dump();
  // The member is looked up only when present, because `answer` is const and cannot gain a missing
  // key. The expectation above does not stop the test, so callers may go on with null.
  return answer.contains(member) ? answer[member] : Json();
}

Json expect_result(EngineProcess& engine, std::string_view method, const Json& params) {
  return expect_member(engine, method, params, "result");
}

Json expect_error(EngineProcess& engine, std::string_view method, const Json& params) {
  return expect_member(engine, method, params, "error");
}

std::optional<Json> EngineProcess::wait_notification(const std::function<bool(const Json&)>& match,
                                                     std::chrono::milliseconds limit) {
  // Counts the notifications already tested, so `match` sees each one once per call. With three
  // stored and none matching, a fourth is tested alone. A match stays stored, so a later call can
  // find it again.
  std::size_t checked = 0;
  const auto deadline = Clock::now() + limit;
  while (true) {
    for (; checked < notifications_.size(); ++checked) {
      if (match(notifications_[checked])) return notifications_[checked];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    Json message = Json::parse(*line, nullptr, false);
    if (message.is_discarded()) continue;
    if (message.is_object() && message.contains("method") && !message.contains("id")) {
      notifications_.push_back(std::move(message));
    } else {
      // Kept for next_response(); dropping it would leave a later request waiting for an answer
      // that was already read.
      unclaimed_responses_.push_back(std::move(message));
    }
  }
}

ExitStatus EngineProcess::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls return the stored status.
  if (exit_) return *exit_;
  if (pid_ <= 0) return ExitStatus{};
  const auto deadline = Clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  // waitpid has no time limit of its own, so it is polled without blocking every 5 ms until the
  // deadline.
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ExitStatus result;
  if (done == 0) {
    ADD_FAILURE() << "the engine did not exit within the wait limit; killed";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  } else if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // `exited` stays false here, so ok() is false whatever the number: a child ended by SIGKILL
    // gives code 9.
    result.code = WTERMSIG(status);
  }
  // Stored before the wait below; it also tells the destructor not to signal a pid that has been
  // reaped and may belong to another process.
  exit_ = result;
  // Let the readers see the end of both streams (a grandchild may still hold them open: then
  // give up after a while instead of hanging the test).
  std::unique_lock lock(mutex_);
  lines_ready_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return stdout_closed_ && stderr_closed_; });
  return result;
}

std::string EngineProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::string EngineProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return raw_stdout_;
}

// ---------------------------------------------------------------------------------------------
// Outside programs

// Starts the process, writes `input`, closes its stdin and collects everything until it exits.
static CommandOutput run_to_end(EngineOptions options, std::string_view input) {
  EngineProcess process(std::move(options));
  // Large input does not deadlock against large output: the reader threads empty the child's
  // stdout and stderr while this write blocks.
  if (!input.empty()) process.send_raw(input);
  process.close_stdin();
  CommandOutput out;
  // Must come before the texts are copied, since it also waits for the readers to reach the end of
  // both streams.
  out.status = process.wait_exit();
  out.out = process.stdout_text();
  out.err = process.stderr_text();
  return out;
}

CommandOutput run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          std::string_view input, const EnvChanges& env) {
  EngineOptions options;
  // An empty argv throws std::out_of_range here. Naming a program also keeps the constructor from
  // applying its engine log defaults.
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  options.cwd = cwd;
  options.env = env;
  return run_to_end(std::move(options), input);
}

CommandOutput run_engine(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         std::string_view input, const EnvChanges& env) {
  // `program` stays empty, which makes the constructor choose the engine binary and its log
  // defaults.
  EngineOptions options;
  options.args = args;
  options.cwd = cwd;
  options.env = env;
  return run_to_end(std::move(options), input);
}

// Removes one newline at most: "a\n\n" becomes "a\n", so blank lines at the end of the output
// remain visible.
static std::string chomp(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string sqlite(const std::filesystem::path& db, std::string_view sql) {
  // The statement travels as a single argument with no shell between, so its quotes and spaces
  // need no escaping.
  auto out = run_program({"sqlite3", db.string(), std::string(sql)});
  if (!out.status.ok()) ADD_FAILURE() << "sqlite3 failed: " << out.err;
  return chomp(out.out);
}

// `id` is pasted between single quotes as it is, so it must not contain one. The rows go in so
// that each names an earlier one: for "7", objective 'o-7', then thread 't-7', then run '7'.
std::string agent_run_sql(const std::string& id) {
  return "INSERT INTO objectives (id, description, created_at, updated_at) VALUES ('o-" + id +
         "', 'd', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
         "INSERT INTO threads (id, objective_id, name, created_at, updated_at) VALUES ('t-" +
         id + "', 'o-" + id +
         "', 'n', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
         "INSERT INTO agent_runs (id, thread_id, agent_name, started_at) VALUES ('" +
         id + "', 't-" + id + "', 'agent', '2024-01-01T00:00:00+00:00');";
}

std::string git(const std::filesystem::path& git_dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "--git-dir=" + git_dir.string()};
  // The caller's arguments come after --git-dir, which git accepts only ahead of the subcommand.
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run_program(argv);
  if (!out.status.ok()) ADD_FAILURE() << "git failed: " << out.err;
  return chomp(out.out);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Stopping at the end of the text keeps a final newline from adding a line: "a\n\nb\n" gives
  // "a", "" and "b", and empty text gives none.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zv::e2e
