#pragma once
// Child processes started from argument lists (never through a shell) and awaited on the event
// loop without blocking it.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace halvora {

/// A program and its arguments; the program is looked up on PATH when it has no slash.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

/// What a run keeps beyond the exit status, and how long it may take.
struct RunOptions {
  /// Keep the start of standard output (STDOUT_CAPTURE_BYTES); otherwise it goes to /dev/null.
  bool capture_stdout = false;
  /// Longest the child may run; past it the child and everything it started are killed.
  std::optional<std::chrono::milliseconds> time_limit;
};

/// How a finished child ended.
struct CommandResult {
  CommandResult() = default;
  CommandResult(int exit_code, int term_signal, std::string stderr_text = {}, std::string stdout_text = {},
                bool timed_out = false)
      : exit_code(exit_code),
        term_signal(term_signal),
        stderr_text(std::move(stderr_text)),
        stdout_text(std::move(stdout_text)),
        timed_out(timed_out) {}

  int exit_code = 0;        // exit status, or -1 when a signal ended it
  int term_signal = 0;      // the signal that ended it, 0 when it exited
  std::string stderr_text;  // the start of what it wrote to standard error
  std::string stdout_text;  // the start of its standard output, when asked for
  bool timed_out = false;   // killed because it outran its time limit

  bool ok() const { return exit_code == 0 && term_signal == 0 && !timed_out; }
  /// "exited with status 1: <stderr>" / "killed by signal 9" / "timed out after 5s": one line for a log.
  std::string describe() const;
};

/// The command could not be started (missing program, bad argument, no resources).
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Runs commands; the seam that lets tests record what would have run.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Starts the command and completes when it has ended (or was killed at its time limit). Throws
  /// CommandError when it cannot start. Takes the command by value: the coroutine may start after a
  /// caller's temporary is gone.
  virtual boost::asio::awaitable<CommandResult> run(Command command, RunOptions options = {}) = 0;
};

/// Whether a variable of the daemon's environment is passed on to a child. Only what a desktop
/// program needs to find its display, sound, session bus, locale and folders passes: the env
/// file's secrets (broker password, session token, AI key) live in the same environment.
bool passes_to_child(std::string_view name);

/// The `NAME=value` entries of `env` (a NULL-terminated array like `environ`) that pass.
std::vector<std::string> child_environment(char** env);

/// Bytes of a child's standard error kept for error details; the rest is read and dropped.
inline constexpr std::size_t STDERR_CAPTURE_BYTES = 4096;
/// Bytes of a child's standard output kept when asked for (a voice list is a few kilobytes).
inline constexpr std::size_t STDOUT_CAPTURE_BYTES = 256 * 1024;

/// The real runner: posix_spawnp with stdin on /dev/null, stdout on /dev/null or captured, stderr
/// captured, the exit awaited through a pidfd on the caller's executor. A cancelled or abandoned
/// wait kills and reaps the child, so no process outlives its awaiter unnoticed. A child with a time
/// limit leads its own process group, so that the whole group goes at the limit.
class SpawnRunner final : public CommandRunner {
 public:
  boost::asio::awaitable<CommandResult> run(Command command, RunOptions options = {}) override;
};

/// Starts `command` detached: it leads a session of its own, so no group kill, terminal hang-up or end
/// of this program reaches it or what it starts, and nothing limits how long it runs. The calling
/// thread waits up to `watch` for it to end: an end within the watch is reaped and returned (an opener
/// that fails at once is reported from it); a child still running is left to run, and a helper
/// thread reaps it whenever it ends, so it never lingers as a zombie. Its standard error is kept for
/// the result and drained for as long as anything it started holds it, so a program it opened never
/// writes into a closed pipe. Throws CommandError when it cannot start.
std::optional<CommandResult> spawn_detached(const Command& command, std::chrono::milliseconds watch);

/// A file descriptor owned by exactly one object; closed when that object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace halvora
