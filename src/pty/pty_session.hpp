// One shell running on its own pseudo-terminal: the master side and the child handle. A session
// keeps one input side, its master, for its whole life, so input can be written until the shell
// ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "process/child_process.hpp"
#include "process/spawn_plan.hpp"
#include "process/unique_fd.hpp"

namespace zv {

struct ExitStatus {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;  // always empty: a signal death reads as exit code 1
};

// An independent duplicate of a session's master, read on the session's reader thread.
class PtyReader {
 public:
  explicit PtyReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // Blocks for output: the number of bytes read, 0 at the end of output (the EIO that a master
  // reports once every slave holder has gone counts as the end), or an Io error.
  Result<std::size_t> read(std::span<char> buffer);

 private:
  UniqueFd fd_;
};

class PtySession {
 public:
  PtySession(std::string id, std::string shell, std::string cwd, std::uint16_t cols,
             std::uint16_t rows, MissingWorkingDir missing_cwd = MissingWorkingDir::UseHome);

  // Starts the shell; returns its process id. Nothing is stored on failure.
  Result<std::uint32_t> start(EnvMap env);
  Result<PtyReader> take_reader();
  VoidResult write(std::string_view bytes);
  VoidResult resize(std::uint16_t cols, std::uint16_t rows);
  // Sends SIGHUP without waiting, unless the child has been reaped: what closing a terminal
  // means to the shell on it.
  void hang_up();
  // Releases the master and the child handle, without signalling or waiting.
  void close();
  Result<std::optional<ExitStatus>> try_wait();

  const std::string& id() const { return id_; }
  const std::string& shell() const { return shell_; }
  const std::string& cwd() const { return cwd_; }
  std::optional<std::uint32_t> pid() const { return pid_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  // The child handle, shared so that a reader can reap a child whose session was released.
  std::shared_ptr<ChildProcess> child() const { return child_; }

 private:
  std::string id_;
  std::string shell_;
  std::string cwd_;
  MissingWorkingDir missing_cwd_;
  std::optional<std::uint32_t> pid_;
  UniqueFd master_;
  std::shared_ptr<ChildProcess> child_;
  std::uint16_t cols_;
  std::uint16_t rows_;
};

}  // namespace zv
