#include "app/daemon.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace halvora {
namespace {

namespace asio = boost::asio;

enum class Ending { returns, throws, interrupted_by_sigint, interrupted_by_sigterm, cancellation_escapes,
                    stop_path_fails };

// A run sequence shaped like the real ones: a body that waits "forever", then a stop path that
// itself needs the event loop (so it must survive the cancellation that ended the body).
asio::awaitable<void> sequence(Ending ending, bool& stop_path_done) {
  auto ex = co_await asio::this_coro::executor;
  if (ending == Ending::returns) co_return;
  if (ending == Ending::throws) throw std::runtime_error("fixture is not valid JSON");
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
  co_await asio::this_coro::reset_cancellation_state();
  asio::steady_timer brief(ex, std::chrono::milliseconds(1));
  co_await brief.async_wait(asio::use_awaitable);
  if (ending == Ending::stop_path_fails) throw std::runtime_error("dispatcher would not stop");
  stop_path_done = true;
}

TEST(Daemon, RunsTheSequenceUntilItEndsOrIsInterrupted) {
  struct Case {
    std::string name;
    Ending ending;
    bool interrupted;
    std::string error;  // expected rethrown message, "" when none
    bool stop_path_done;
  } cases[] = {
      {"ends on its own", Ending::returns, false, "", false},
      {"an error reaches the caller", Ending::throws, false, "fixture is not valid JSON", false},
      {"SIGINT runs the stop path", Ending::interrupted_by_sigint, true, "", true},
      {"SIGTERM runs the stop path", Ending::interrupted_by_sigterm, true, "", true},
      {"an unhandled cancellation is a normal stop", Ending::cancellation_escapes, true, "", false},
      {"a failing stop path is still reported", Ending::stop_path_fails, true, "dispatcher would not stop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool stop_path_done = false;
    std::string error;
    bool interrupted = false;
    try {
      interrupted = run_until_interrupted([&] { return sequence(c.ending, stop_path_done); });
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(interrupted, c.interrupted);
    }
    EXPECT_EQ(stop_path_done, c.stop_path_done);
  }
}

}  // namespace
}  // namespace halvora
