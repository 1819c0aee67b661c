#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/run_async.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::run_to_end;

// A fresh folder for one test's files, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "halvora-proc-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

CommandResult run_command(const Command& cmd) {
  asio::io_context io;
  SpawnRunner runner;
  return run_to_end(io, runner.run(cmd));
}

TEST(SpawnRunnerTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string name;
    Command command;
    int exit_code;
    int term_signal;
    std::string stderr_text;
    std::string described;
  };
  const std::vector<Case> cases = {
      {"success", {"/bin/true", {}}, 0, 0, "", "exited with status 0"},
      {"failure", {"/bin/false", {}}, 1, 0, "", "exited with status 1"},
      {"found on PATH", {"true", {}}, 0, 0, "", "exited with status 0"},
      {"stderr kept for details", {"sh", {"-c", "echo first >&2; echo second >&2; exit 3"}}, 3, 0,
       "first\nsecond\n", "exited with status 3: first | second"},
      {"arguments reach the child untouched, no shell",
       {"sh", {"-c", R"(printf '%s|' "$@" >&2)", "sh", "a b", "$HOME", R"("q";)", "-x"}}, 0, 0,
       R"(a b|$HOME|"q";|-x|)", R"(exited with status 0: a b|$HOME|"q";|-x|)"},
      {"stdout goes nowhere", {"sh", {"-c", "echo to-stdout"}}, 0, 0, "", "exited with status 0"},
      {"stdin is empty", {"sh", {"-c", "cat >&2"}}, 0, 0, "", "exited with status 0"},
      {"killed by a signal", {"sh", {"-c", "kill -9 $$"}}, -1, 9, "", "killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run_command(c.command);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    EXPECT_EQ(r.describe(), c.described);
    EXPECT_EQ(r.ok(), c.exit_code == 0 && c.term_signal == 0);
  }
}

TEST(SpawnRunnerTest, CommandsThatCannotStartAreErrors) {
  struct Case {
    std::string name;
    Command command;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing on PATH", {"halvora-no-such-tool", {"x"}},
       "cannot run halvora-no-such-tool: No such file or directory"},
      {"missing path", {"/nonexistent/say", {}}, "cannot run /nonexistent/say: No such file or directory"},
      {"no program", {"", {}}, "cannot run : no program name"},
      {"NUL inside an argument", {"true", {std::string("a\0b", 3)}},
       "cannot run true: an argument contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_command(c.command);
      ADD_FAILURE() << "no error";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(SpawnRunnerTest, StderrFloodIsCappedAndNeverStallsTheChild) {
  // Far more than a pipe holds: a runner that read only after the exit would hang here.
  CommandResult r = run_command({"sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x >&2; exit 4"}});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.stderr_text, std::string(STDERR_CAPTURE_BYTES, 'x'));
}

TEST(SpawnRunnerTest, LoopKeepsRunningWhileTheChildRuns) {
  // The child waits (up to about 20 s) for a file that only a timer task on the same loop
  // creates, then sleeps a little; it succeeds only if the loop ran while it was waited for.
  TempDir dir;
  fs::path flag = dir.path / "flag";
  asio::io_context io;
  SpawnRunner runner;
  int ticks = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        while (!done) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
          if (++ticks == 3) std::ofstream(flag).put('1');
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  Command wait_for_flag{"sh",
                       {"-c",
                        "i=0; while [ ! -e \"$1\" ]; do i=$((i+1)); [ $i -gt 2000 ] && exit 7; "
                        "sleep 0.01; done; sleep 0.2",
                        "sh", flag.string()}};
  auto child = [&]() -> asio::awaitable<CommandResult> {
    auto r = co_await runner.run(wait_for_flag);
    done = true;
    co_return r;
  };
  CommandResult r = run_to_end(io, child());
  EXPECT_EQ(r.exit_code, 0) << "the child never saw the file the loop writes";
  EXPECT_GE(ticks, 3);
}

TEST(SpawnRunnerTest, CancelledWaitKillsAndReapsTheChild) {
  using namespace asio::experimental::awaitable_operators;
  TempDir dir;
  fs::path pid_file = dir.path / "pid";
  asio::io_context io;
  SpawnRunner runner;
  // Stop waiting once the child has told us its process id.
  auto until_pid_written = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    auto written = [&] {
      std::error_code ec;
      auto size = fs::file_size(pid_file, ec);
      return !ec && size > 0;
    };
    while (!written()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  Command sleeper{"sh", {"-c", "echo $$ > \"$1\"; exec sleep 30", "sh", pid_file.string()}};
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto which = co_await (runner.run(sleeper) || until_pid_written());
    co_return which.index();
  };
  EXPECT_EQ(run_to_end(io, race()), 1u);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Reaped, not just killed: a zombie would still answer signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The env file is loaded into the daemon's environment; none of it may reach a speech or banner
// tool, while what a desktop program needs to reach the display, sound and session bus does.
TEST(SpawnRunnerTest, ChildGetsACleanedEnvironment) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"TRADOVATE_ACCESS_TOKEN", "eyJsecret"}, {"TRADOVATE_USERNAME", "trader"}, {"TRADOVATE_PASSWORD", "pw"},
      {"TRADOVATE_CID", "1"}, {"TRADOVATE_SEC", "sec"}, {"ANTHROPIC_API_KEY", "sk-ant"},
      {"HALVORA_BROKER_HOST", "127.0.0.1:1"}, {"LD_PRELOAD", ""}};
  const std::vector<std::pair<std::string, std::string>> desktop = {
      {"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"XDG_DATA_DIRS", "/usr/share"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"PULSE_SERVER", "unix:/tmp/pulse"}, {"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& list : {secrets, desktop}) {
    for (const auto& [name, value] : list) {
      const char* old = ::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  CommandResult r = run_command({"sh", {"-c", "env >&2"}});
  for (const auto& [name, old] : saved) {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(r.ok()) << r.describe();
  for (const auto& [name, value] : secrets) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.stderr_text.find(name + "="), std::string::npos);
  }
  for (const auto& [name, value] : desktop) {
    SCOPED_TRACE(name);
    EXPECT_NE(r.stderr_text.find(name + "=" + value + "\n"), std::string::npos);
  }
  EXPECT_NE(r.stderr_text.find("PATH="), std::string::npos);
}

TEST(SpawnRunnerTest, StdoutIsKeptOnlyWhenAskedFor) {
  asio::io_context io;
  SpawnRunner runner;
  const Command cmd{"sh", {"-c", "echo out; echo err >&2"}};
  CommandResult kept = run_to_end(io, runner.run(cmd, RunOptions{.capture_stdout = true, .time_limit = std::nullopt}));
  EXPECT_EQ(kept.stdout_text, "out\n");
  EXPECT_EQ(kept.stderr_text, "err\n");
  EXPECT_EQ(run_to_end(io, runner.run(cmd)).stdout_text, "");
  // Far more than a pipe holds, on both pipes at once: neither may stall the child.
  CommandResult flood = run_to_end(
      io, runner.run({"sh", {"-c", "head -c 400000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2"}},
                     RunOptions{.capture_stdout = true, .time_limit = std::nullopt}));
  EXPECT_TRUE(flood.ok());
  EXPECT_EQ(flood.stdout_text, std::string(STDOUT_CAPTURE_BYTES, 'o'));
  EXPECT_EQ(flood.stderr_text, std::string(STDERR_CAPTURE_BYTES, 'e'));
}

TEST(SpawnRunnerTest, TimeLimitKillsTheChildAndWhatItStarted) {
  TempDir dir;
  const fs::path pid_file = dir.path / "grandchild";
  asio::io_context io;
  SpawnRunner runner;
  // The shell starts a long sleep in the background, notes its pid, says something and waits.
  const Command cmd{"sh", {"-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; echo started; wait"}};
  CommandResult r = run_to_end(
      io, runner.run(cmd, RunOptions{.capture_stdout = true, .time_limit = std::chrono::milliseconds(300)}));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.stdout_text, "started\n") << "what it said before the limit is kept";
  EXPECT_EQ(r.describe(), "timed out");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Killed with the group: it is gone, or a zombie waiting for whoever reaps orphans (bounded wait).
  auto dead = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  };
  bool gone = dead();
  for (int i = 0; i < 200 && !gone; ++i) {
    ::usleep(10000);
    gone = dead();
  }
  EXPECT_TRUE(gone);

  CommandResult quick = run_to_end(io, runner.run({"true", {}}, RunOptions{.capture_stdout = false, .time_limit = std::chrono::seconds(5)}));
  EXPECT_TRUE(quick.ok());
  EXPECT_FALSE(quick.timed_out);
}

// /proc/<pid>/stat after the command name: state, parent, group, session, ...; empty once reaped.
std::vector<std::string> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return {};
  const auto paren = text.rfind(')');
  std::istringstream rest(text.substr(paren + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f && fields.size() < 4;) fields.push_back(f);
  return fields;
}

pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    pid_t pid = 0;
    if (std::ifstream in(file); in >> pid && pid > 0) return pid;
    ::usleep(10000);
  }
  return 0;
}

// Bounded wait for a condition a child process brings about.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    ::usleep(10000);
  }
  return done();
}

// An opener that runs the editor in the foreground (xdg-open on a plain window manager) must neither
// be killed with its editor nor left a zombie when the editor closes.
TEST(SpawnDetachedTest, OpenerAndItsEditorRunOnInTheirOwnSessionAndAreReaped) {
  TempDir dir;
  const fs::path opener_pid = dir.path / "opener";
  const fs::path editor_pid = dir.path / "editor";
  const Command opener{"sh", {"-c", "echo $$ > \"$1\"; sleep 300 & echo $! > \"$2\"; wait", "sh",
                              opener_pid.string(), editor_pid.string()}};
  const auto watch = std::chrono::milliseconds(200);
  EXPECT_EQ(spawn_detached(opener, watch), std::nullopt) << "still running after the watch";
  const pid_t sh = pid_in(opener_pid);
  const pid_t editor = pid_in(editor_pid);
  ASSERT_GT(sh, 0);
  ASSERT_GT(editor, 0);
  struct CloseEditor {
    pid_t pid;
    ~CloseEditor() { ::kill(pid, SIGKILL); }
  } close_editor{editor};

  // Well past the watch, both still run, in a session the opener leads: no group kill or hang-up of
  // ours reaches them.
  ::usleep(4 * 200 * 1000);
  const auto opener_stat = proc_stat(sh);
  const auto editor_stat = proc_stat(editor);
  ASSERT_EQ(opener_stat.size(), 4u);
  ASSERT_EQ(editor_stat.size(), 4u);
  EXPECT_EQ(opener_stat[0], "S");
  EXPECT_EQ(editor_stat[0], "S");
  EXPECT_EQ(opener_stat[3], std::to_string(sh)) << "the opener leads its own session";
  EXPECT_EQ(editor_stat[3], std::to_string(sh)) << "the editor is in the opener's session";
  EXPECT_NE(opener_stat[3], std::to_string(::getsid(0)));

  // The editor closes; the opener ends and is reaped, not left a zombie.
  ::kill(editor, SIGKILL);
  EXPECT_TRUE(eventually([&] { return proc_stat(sh).empty(); })) << "the opener is still there (or a zombie)";
}

TEST(SpawnDetachedTest, AnOpenerThatFailsAtOnceIsReported) {
  struct Case {
    std::string name;
    Command command;
    std::optional<std::string> described;  // nothing: still running when the watch ended
  } cases[] = {
      {"no handler", {"sh", {"-c", "echo 'xdg-open: no method available for opening' >&2; exit 3"}},
       "exited with status 3: xdg-open: no method available for opening"},
      {"handed over", {"true", {}}, "exited with status 0"},
      {"killed", {"sh", {"-c", "kill -9 $$"}}, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = spawn_detached(c.command, std::chrono::seconds(20));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->describe(), *c.described);
  }
  EXPECT_THROW(spawn_detached({"/nonexistent/xdg-open", {"file:///x"}}, std::chrono::seconds(1)), CommandError);
}

// An opener that starts the editor in the background and ends at once: the editor keeps the opener's
// standard error, and writing to it later must not kill it with a broken pipe.
TEST(SpawnDetachedTest, AProgramLeftRunningCanStillWriteToItsStandardError) {
  TempDir dir;
  const fs::path wrote = dir.path / "wrote";
  const Command opener{"sh", {"-c", "(sleep 0.5; echo late >&2 && echo ok > \"$1\") & exit 0", "sh", wrote.string()}};
  auto r = spawn_detached(opener, std::chrono::seconds(20));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok()) << r->describe();
  EXPECT_TRUE(eventually([&] { return fs::exists(wrote); })) << "the editor died writing to standard error";
}

TEST(SpawnRunnerIntegrationTest, EspeakWritesSpeechToAWavFile) {
  if (run_command({"sh", {"-c", "command -v espeak-ng"}}).exit_code != 0) GTEST_SKIP() << "espeak-ng not installed";
  TempDir dir;
  fs::path wav = dir.path / "hello.wav";
  CommandResult r = run_command({"espeak-ng", {"-w", wav.string(), "--", "hello"}});
  EXPECT_TRUE(r.ok()) << r.describe();
  std::ifstream in(wav, std::ios::binary);
  std::string head(4, '\0');
  in.read(head.data(), 4);
  EXPECT_EQ(head, "RIFF");
  EXPECT_GT(fs::file_size(wav), 1000u);
}

}  // namespace
}  // namespace halvora
