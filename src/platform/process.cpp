#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/threads.h"

extern char** environ;

namespace halvora {
namespace asio = boost::asio;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string CommandResult::describe() const {
  std::string text = timed_out          ? std::string("timed out")
                     : term_signal != 0 ? fmt::format("killed by signal {}", term_signal)
                                        : fmt::format("exited with status {}", exit_code);
  // One log line: the child's own non-empty lines joined by " | ".
  std::string detail;
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!detail.empty()) detail += " | ";
    detail += line;
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

namespace {

// Kernels without pidfd (before 5.3) fall back to looking for the exit this often.
constexpr auto EXIT_POLL_INTERVAL = std::chrono::milliseconds(20);

// Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

[[noreturn]] void fail_start(const Command& command, std::string_view why) {
  throw CommandError(fmt::format("cannot run {}: {}", command.program, why));
}

// A started child, reaped exactly once. One that is abandoned while running (a cancelled wait,
// a destroyed loop) is killed and reaped here, so it neither lingers nor becomes a zombie.
class Child {
 public:
  Child(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), own_group_(other.own_group_) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill_now();
      reap(0);
    }
  }

  pid_t pid() const { return pid_; }

  /// SIGKILL to the child, and to everything it started when it leads its own group.
  void kill_now() {
    if (pid_ <= 0) return;
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  /// The wait status once the child has ended; nothing while it runs (when `flags` has WNOHANG).
  std::optional<int> reap(int flags) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    if (r < 0) {
      // Someone else reaped it (SIGCHLD ignored process-wide): the status is lost, not the run.
      pid_ = -1;
      return 0;
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  bool own_group_;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct Started {
  Child child;
  UniqueFd stderr_read;
  UniqueFd stdout_read;  // only when stdout is captured
};

// A pipe whose read end is non-blocking and whose ends both close on exec.
std::pair<UniqueFd, UniqueFd> make_pipe(const Command& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_start(command, error_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  return {std::move(read_end), std::move(write_end)};
}

// How a child stands apart from this program: in its group, leading a group of its own (killed
// whole at a time limit), or leading a session of its own (detached, never killed by us).
enum class Standing { inherited, own_group, own_session };

Started start_child(const Command& command, bool capture_stdout, Standing standing) {
  if (command.program.empty()) fail_start(command, "no program name");
  // A NUL would silently cut an argument short; refuse instead of running something else.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(command.program)) fail_start(command, "the program name contains a NUL byte");
  for (const auto& a : command.args) {
    if (has_nul(a)) fail_start(command, "an argument contains a NUL byte");
  }

  auto [err_read, err_write] = make_pipe(command);
  UniqueFd out_read;
  UniqueFd out_write;
  if (capture_stdout) std::tie(out_read, out_write) = make_pipe(command);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_write) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  // The daemon's own signal dispositions and mask (an ignored SIGPIPE, say) must not leak into the child.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (standing == Standing::own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (standing == Standing::own_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // posix_spawnp looks the program up on the daemon's own PATH; the child gets the cleaned copy.
  std::vector<std::string> env_entries = child_environment(environ);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) fail_start(command, error_text(rc));
  return Started{Child(pid, standing == Standing::own_group), std::move(err_read), std::move(out_read)};
}

// Reads what the pipe holds right now into `out` (up to `cap` bytes, the rest dropped);
// true once the pipe has reached its end.
bool drain(int fd, std::string& out, std::size_t cap) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = cap - std::min(out.size(), cap);
      out.append(buf, std::min(static_cast<std::size_t>(n), room));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// One output pipe of a running child: what it said so far and whether it has ended.
struct OutputPipe {
  std::optional<asio::posix::stream_descriptor> fd;  // none when not captured
  std::size_t cap = 0;
  std::string text;
  bool eof = false;

  OutputPipe(const asio::any_io_executor& ex, UniqueFd read_end, std::size_t capture)
      : cap(capture), eof(!read_end) {
    if (read_end) fd.emplace(ex, read_end.release());
  }
  void read_now() {
    if (!eof && fd) eof = drain(fd->native_handle(), text, cap);
  }
};

// Completes when the pipe has something to read; a pipe that has ended (or is not captured)
// never completes, so it cannot keep waking the loop.
asio::awaitable<void> readable(OutputPipe& pipe) {
  if (pipe.eof || !pipe.fd) {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  } else {
    co_await pipe.fd->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
}

// Completes once the child has ended: through its pidfd, or by looking every so often where there is none.
asio::awaitable<void> exited(std::optional<asio::posix::stream_descriptor>& exit_fd, Child& child,
                             std::optional<int>& status) {
  if (exit_fd) {
    co_await exit_fd->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!(status = child.reap(WNOHANG))) {
    tick.expires_after(EXIT_POLL_INTERVAL);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

CommandResult result_of(int status) {
  CommandResult r;
  if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  } else {
    r.exit_code = WEXITSTATUS(status);
  }
  return r;
}

}  // namespace

bool passes_to_child(std::string_view name) {
  static constexpr std::string_view EXACT[] = {
      "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
      "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "TMPDIR", "DESKTOP_SESSION"};
  for (auto exact : EXACT) {
    if (name == exact) return true;
  }
  // XDG_RUNTIME_DIR, the XDG_* folders and XDG_CURRENT_DESKTOP; LC_ALL and the LC_* categories.
  return name.starts_with("XDG_") || name.starts_with("LC_");
}

std::vector<std::string> child_environment(char** env) {
  std::vector<std::string> out;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (passes_to_child(entry.substr(0, eq))) out.emplace_back(entry);
  }
  return out;
}

asio::awaitable<CommandResult> SpawnRunner::run(Command command, RunOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // A child with a time limit leads its own group, so that what it started goes with it at the limit.
  Started started =
      start_child(command, options.capture_stdout, options.time_limit ? Standing::own_group : Standing::inherited);
  OutputPipe err(ex, std::move(started.stderr_read), STDERR_CAPTURE_BYTES);
  OutputPipe out(ex, std::move(started.stdout_read), STDOUT_CAPTURE_BYTES);
  std::optional<int> status;
  std::optional<asio::posix::stream_descriptor> exit_fd;
  if (UniqueFd pidfd(open_pidfd(started.child.pid())); pidfd) exit_fd.emplace(ex, pidfd.release());
  asio::steady_timer deadline(ex, asio::steady_timer::time_point::max());
  if (options.time_limit) deadline.expires_after(*options.time_limit);

  // Read the pipes as they fill, so a chatty child never blocks on a full one, until it ends.
  bool timed_out = false;
  for (bool done = false; !done;) {
    auto which = co_await (exited(exit_fd, started.child, status) || deadline.async_wait(asio::use_awaitable) ||
                           readable(err) || readable(out));
    err.read_now();
    out.read_now();
    done = which.index() <= 1;
    timed_out = which.index() == 1;
  }
  if (timed_out) started.child.kill_now();
  err.read_now();
  out.read_now();
  if (!status) status = started.child.reap(0);
  CommandResult result = result_of(*status);
  result.timed_out = timed_out;
  result.stderr_text = std::move(err.text);
  result.stdout_text = std::move(out.text);
  co_return result;
}

namespace {

// Waits for the child's end or for something on its standard error, at most `timeout` (none: no
// limit). Without a pidfd the child is looked at every EXIT_POLL_INTERVAL.
void wait_for_either(int pidfd, int err_fd, std::optional<std::chrono::milliseconds> timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  if (pidfd >= 0) fds[n++] = pollfd{pidfd, POLLIN, 0};
  if (err_fd >= 0) fds[n++] = pollfd{err_fd, POLLIN, 0};
  std::optional<std::chrono::milliseconds> limit = timeout;
  if (pidfd < 0 && (!limit || *limit > EXIT_POLL_INTERVAL)) limit = EXIT_POLL_INTERVAL;
  ::poll(fds, n, limit ? static_cast<int>(limit->count()) : -1);  // EINTR: the caller looks again
}

// What is left of a detached child once its watch is over: reaped when it ends, its standard error
// drained until whatever it started lets go of it. Runs on a thread of its own.
void keep_until_done(Child child, UniqueFd err, UniqueFd pidfd) {
  std::string dropped;
  bool running = child.pid() > 0;
  while (running || err) {
    if (running && child.reap(WNOHANG)) {
      running = false;
      pidfd.reset();
      continue;
    }
    wait_for_either(running ? pidfd.get() : -1, err.get(),
                    running && !pidfd ? std::optional(EXIT_POLL_INTERVAL) : std::nullopt);
    if (err && drain(err.get(), dropped, 0)) err.reset();
  }
}

}  // namespace

std::optional<CommandResult> spawn_detached(const Command& command, std::chrono::milliseconds watch) {
  Started started = start_child(command, false, Standing::own_session);
  UniqueFd err = std::move(started.stderr_read);
  UniqueFd pidfd(open_pidfd(started.child.pid()));
  std::string err_text;
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + watch;
  for (;;) {
    if (err && drain(err.get(), err_text, STDERR_CAPTURE_BYTES)) err.reset();
    if ((status = started.child.reap(WNOHANG))) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    wait_for_either(pidfd.get(), err.get(), left);
  }
  // Its last words may have come just before it ended.
  if (status && err && drain(err.get(), err_text, STDERR_CAPTURE_BYTES)) err.reset();
  if (!status || err) {
    // Left to run, or ended while something it started still holds the pipe: handed over whole.
    thread_without_signals([child = std::move(started.child), err = std::move(err), pidfd = std::move(pidfd)]() mutable {
      keep_until_done(std::move(child), std::move(err), std::move(pidfd));
    }).detach();
  }
  if (!status) return std::nullopt;
  CommandResult result = result_of(*status);
  result.stderr_text = std::move(err_text);
  return result;
}

}  // namespace halvora
