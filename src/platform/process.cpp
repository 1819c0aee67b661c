#include "platform/process.h"

#include <fcntl.h>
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

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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
  std::string text = term_signal != 0 ? fmt::format("killed by signal {}", term_signal)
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
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
  }

  pid_t pid() const { return pid_; }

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
};

Started start_child(const Command& command) {
  if (command.program.empty()) fail_start(command, "no program name");
  // A NUL would silently cut an argument short; refuse instead of running something else.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(command.program)) fail_start(command, "the program name contains a NUL byte");
  for (const auto& a : command.args) {
    if (has_nul(a)) fail_start(command, "an argument contains a NUL byte");
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_start(command, error_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
  // The daemon's own signal dispositions and mask (an ignored SIGPIPE, say) must not leak into the child.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
  return Started{Child(pid), std::move(read_end)};
}

// Reads what the pipe holds right now into `out` (up to the capture limit, the rest dropped);
// true once the pipe has reached its end.
bool drain(int fd, std::string& out) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = STDERR_CAPTURE_BYTES - std::min(out.size(), STDERR_CAPTURE_BYTES);
      out.append(buf, std::min(static_cast<std::size_t>(n), room));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

CommandResult result_of(int status, std::string stderr_text) {
  CommandResult r;
  if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  } else {
    r.exit_code = WEXITSTATUS(status);
  }
  r.stderr_text = std::move(stderr_text);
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

asio::awaitable<CommandResult> SpawnRunner::run(Command command) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Started started = start_child(command);
  asio::posix::stream_descriptor err(ex, started.stderr_read.release());
  std::string captured;
  bool eof = false;
  std::optional<int> status;

  UniqueFd pidfd(open_pidfd(started.child.pid()));
  if (pidfd) {
    asio::posix::stream_descriptor exit_fd(ex, pidfd.release());
    bool exited = false;
    // Read stderr as it comes, so a chatty child never blocks on a full pipe.
    while (!eof && !exited) {
      auto which = co_await (err.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                             exit_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable));
      eof = drain(err.native_handle(), captured);
      exited = which.index() == 1;
    }
    if (!exited) co_await exit_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  } else {
    asio::steady_timer tick(ex);
    while (!(status = started.child.reap(WNOHANG))) {
      if (!eof) eof = drain(err.native_handle(), captured);
      tick.expires_after(EXIT_POLL_INTERVAL);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
  if (!eof) drain(err.native_handle(), captured);
  if (!status) status = started.child.reap(0);
  co_return result_of(*status, std::move(captured));
}

}  // namespace halvora
