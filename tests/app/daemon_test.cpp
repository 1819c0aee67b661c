#include "app/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "support/log_capture.h"

namespace halvora {
namespace {

namespace asio = boost::asio;

enum class Ending {
  returns,
  throws,
  interrupted_by_sigint,
  interrupted_by_sigterm,
  cancellation_escapes,
  stop_path_fails,
  interrupted_twice,
  interrupted_while_stopping_on_its_own,
};

struct Seen {
  bool stop_path_done = false;
  int hurried = 0;
};

asio::awaitable<void> pause_ms(asio::any_io_executor ex, int ms) {
  asio::steady_timer t(ex, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// A run sequence shaped like the real ones: a body that waits "forever", then a stop path that
// itself needs the event loop (so it must survive the cancellation that ended the body).
asio::awaitable<void> sequence(Ending ending, StopHooks& hooks, Seen& seen) {
  auto ex = co_await asio::this_coro::executor;
  hooks.hurry = [&seen] { ++seen.hurried; };
  if (ending == Ending::returns) co_return;
  if (ending == Ending::throws) throw std::runtime_error("fixture is not valid JSON");
  if (ending != Ending::interrupted_while_stopping_on_its_own) {
    ::raise(ending == Ending::interrupted_by_sigterm ? SIGTERM : SIGINT);
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    if (ending == Ending::cancellation_escapes) {
      co_await forever.async_wait(asio::use_awaitable);
      co_return;
    }
    try {
      co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
  }
  hooks.stopping = true;
  co_await asio::this_coro::reset_cancellation_state();
  if (ending == Ending::interrupted_twice || ending == Ending::interrupted_while_stopping_on_its_own) {
    ::raise(SIGINT);
  }
  co_await pause_ms(ex, 20);
  if (ending == Ending::stop_path_fails) throw std::runtime_error("dispatcher would not stop");
  seen.stop_path_done = true;
}

TEST(Daemon, RunsTheSequenceUntilItEndsOrIsInterrupted) {
  struct Case {
    std::string name;
    Ending ending;
    bool interrupted;
    std::string error;   // expected rethrown message, "" when none
    std::string logged;  // expected error line, "" when none
    Seen seen;
  } cases[] = {
      {"ends on its own", Ending::returns, false, "", "", {false, 0}},
      {"an error reaches the caller", Ending::throws, false, "fixture is not valid JSON", "", {false, 0}},
      {"SIGINT runs the stop path", Ending::interrupted_by_sigint, true, "", "", {true, 0}},
      {"SIGTERM runs the stop path", Ending::interrupted_by_sigterm, true, "", "", {true, 0}},
      {"an unhandled cancellation is a normal stop", Ending::cancellation_escapes, true, "", "", {false, 0}},
      // The trader asked to stop and the program stopped: the failure is logged, the ending unchanged.
      {"a failing stop path after an interrupt is logged", Ending::stop_path_fails, true, "",
       "error while stopping: dispatcher would not stop", {false, 0}},
      // A second interrupt never abandons the stop path half-way; it only asks it to hurry.
      {"a second interrupt only hurries the stop path", Ending::interrupted_twice, true, "", "", {true, 1}},
      {"an interrupt while stopping on its own does not cancel the stop path",
       Ending::interrupted_while_stopping_on_its_own, true, "", "", {true, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs("kestrin.app");
    Seen seen;
    std::string error;
    bool interrupted = false;
    try {
      interrupted = run_until_interrupted([&](StopHooks& hooks) { return sequence(c.ending, hooks, seen); });
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(interrupted, c.interrupted);
    }
    EXPECT_EQ(seen.stop_path_done, c.seen.stop_path_done);
    EXPECT_EQ(seen.hurried, c.seen.hurried);
    EXPECT_EQ(logs.at(spdlog::level::err), c.logged.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{c.logged});
  }
}

// The console holds lines back while work is ready; the loop writes them out whenever it is about to
// wait, so a daemon that waits for its next snapshot has written everything it logged.
TEST(Daemon, HeldLogLinesAreWrittenWhenTheLoopWaits) {
  char name[] = "/tmp/halvora-daemon-log-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  auto written = [fd] {
    std::string out(4096, '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  };
  setup_logging(false, fd, std::chrono::hours(1));  // only the loop can have written the line
  std::string during_wait;
  run_until_interrupted([&](StopHooks&) -> asio::awaitable<void> {
    get_logger("kestrin.live")->info("connected — watching 2 account(s)");
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::use_awaitable);
    during_wait = written();
  });
  // The rest of this test program logs nowhere again, as before (the descriptor stays open with it).
  setup_logging(false, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ::close(fd);
  EXPECT_TRUE(during_wait.ends_with(" INFO    connected — watching 2 account(s)\n")) << during_wait;
}

}  // namespace
}  // namespace halvora
