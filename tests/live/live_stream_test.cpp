// The live connection on the streaming feed against the fake broker: pushed fills are judged between
// polls, a silent stream counts as dead and the poll speeds up at once, the stream comes back, a sign-out
// closes it, and "feed: poll" never opens one.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/chrono.h>

#include "alerts/dispatcher.h"
#include "broker/router.h"
#include "broker/ui_sink.h"
#include "dashboard/server_test_client.h"
#include "engine/engine.h"
#include "live/live_connection.h"
#include "live/live_support.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

struct CountingUi final : UiSink {
  int events = 0, syncs = 0;
  void note_event(const Event&) override { ++events; }
  void note_sync() override { ++syncs; }
  void push() override {}
  void reset() override {}
};

asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> eventually(std::function<bool()> pred, int limit_ms = 10000) {
  for (int i = 0; i < limit_ms / 5; ++i) {
    if (pred()) co_return true;
    co_await pause_ms(5);
  }
  co_return pred();
}

std::string now_text() {
  return fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

class LiveStreamTest : public ::testing::Test {
 protected:
  LiveStreamTest() : engine(cfg), dispatcher(cfg.alerts, /*mute=*/true), router(engine, dispatcher, &ui) {
    cfg.environment = "demo";
    cfg.creds.access_token = "eyJstream";
    broker().standard_day();
    broker().accept_token("eyJstream", 77);
    broker().ws_heartbeat_interval(std::chrono::milliseconds(50));
    dispatcher.on_alert = [this](const Alert& a) { fired.push_back(a.key); };
  }

  testing::FakeBroker& broker() { return env.broker(); }

  // Minutes of the connection's own waits pass in a hundredth of the time; the stream's heartbeat and
  // silence are real time, shortened.
  LiveConnection& make_connection() {
    clock = std::make_unique<testing::ScaledClock>(0.01);
    conn = std::make_unique<LiveConnection>(cfg, router, env.dir().path() / ".env", *clock);
    conn->reconcile_interval = 600;  // 6 s here: no reconciliation poll within a test step
    conn->stream_timing = {.heartbeat_s = 0.05, .silence_s = 0.4, .open_deadline_s = 5};
    return *conn;
  }

  void run(const std::function<asio::awaitable<void>(LiveConnection&)>& script) {
    ASSERT_TRUE(testing::run_on_loop([&](asio::any_io_executor) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (conn->run() || script(*conn));
    }));
  }

  json fill(long long id, int qty = 6) const {
    return testing::FakeBroker::fill(id, 500 + id, "Buy", qty, 21000.25, now_text());
  }

  testing::BrokerEnv env;
  Config cfg;
  Engine engine;
  AlertDispatcher dispatcher;
  CountingUi ui;
  Router router;
  std::unique_ptr<testing::ScaledClock> clock;
  std::unique_ptr<LiveConnection> conn;
  std::vector<std::string> fired;
};

TEST_F(LiveStreamTest, PushedFillsAreJudgedBetweenPollsAndTheStreamCountsAsLife) {
  make_connection().poll_interval = 600;  // only the poll at the start, before the stream is up
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.streaming(); }));
    EXPECT_EQ(c.feed(), "stream");
    EXPECT_EQ(c.feed_reason(), "");
    const std::size_t polls = broker().count("/fill/list");
    const int syncs = ui.syncs;
    broker().ws_push_entity("fill", fill(71));
    EXPECT_TRUE(co_await eventually([&] { return !fired.empty(); }));
    EXPECT_EQ(fired, (std::vector<std::string>{"oversize:4012@1"}));
    EXPECT_EQ(broker().count("/fill/list"), polls);
    // Heartbeats keep the dashboard's sync age fresh while no snapshot comes.
    EXPECT_TRUE(co_await eventually([&] { return ui.syncs >= syncs + 3; }));
    // The same fill again (an update) is not judged twice; a deletion counts nothing.
    broker().ws_push_entity("fill", fill(71), "Updated");
    broker().ws_push_entity("fill", fill(72, 9), "Deleted");
    co_await pause_ms(100);
    EXPECT_EQ(fired.size(), 1u);
  });
}

TEST_F(LiveStreamTest, AFillTheStreamMissedIsJudgedAtTheReconciliationPoll) {
  make_connection().reconcile_interval = 60;  // 0.6 s here
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.streaming(); }));
    broker().add_fill(fill(81));  // on the broker's books, never pushed
    EXPECT_TRUE(co_await eventually([&] { return !fired.empty(); }, 3000));
    EXPECT_EQ(fired, (std::vector<std::string>{"oversize:4012@1"}));
    EXPECT_TRUE(c.streaming());
    broker().ws_push_entity("fill", fill(81));  // arriving late on the stream: judged once already
    co_await pause_ms(100);
    EXPECT_EQ(fired.size(), 1u);
  });
}

TEST_F(LiveStreamTest, ASilentStreamIsDeadThePollTakesOverAtOnceAndTheStreamReturns) {
  make_connection();
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.streaming(); }));
    const std::size_t polls = broker().count("/fill/list");
    broker().ws_heartbeats(false);
    EXPECT_TRUE(co_await eventually([&] { return !c.streaming(); }));
    EXPECT_EQ(c.feed(), "poll");
    EXPECT_EQ(c.feed_reason(), "no frame from the broker for 0.4s");
    // The day is read over REST at once, not a reconciliation interval later.
    EXPECT_TRUE(co_await eventually([&] { return broker().count("/fill/list") > polls; }, 1000));
    broker().ws_heartbeats(true);
    EXPECT_TRUE(co_await eventually([&] { return c.streaming(); }));
    EXPECT_GE(broker().ws_connections(), 2u);
    EXPECT_EQ(c.status(), "connected");
  });
}

TEST_F(LiveStreamTest, CloseFramesAndShutdownEndTheStreamWithTheirReason) {
  make_connection();
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.streaming(); }));
    broker().ws_close_frame(3000, "Go away!");
    EXPECT_TRUE(co_await eventually([&] { return !c.streaming(); }));
    EXPECT_EQ(c.feed_reason(), "the broker closed the stream (3000 Go away!)");
    EXPECT_TRUE(co_await eventually([&] { return c.streaming(); }));
    broker().ws_shutdown("Maintenance");
    EXPECT_TRUE(co_await eventually([&] { return !c.streaming(); }));
    EXPECT_EQ(c.feed_reason(), "the broker sent shutdown (Maintenance)");
  });
}

TEST_F(LiveStreamTest, SignOutClosesTheStreamAndPollingNeverOpensOne) {
  make_connection();
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.streaming(); }));
    c.log_out();
    EXPECT_TRUE(co_await eventually([&] { return broker().ws_open() == 0; }));
    EXPECT_EQ(c.status(), "waiting_token");
    EXPECT_EQ(c.feed(), "");
  });

  cfg.feed = "poll";
  cfg.creds.access_token = "eyJstream";
  const std::size_t opened = broker().ws_connections();
  make_connection();
  conn->poll_interval = 1.0;
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return broker().count("/fill/list") >= 4; }));
    EXPECT_EQ(c.feed(), "poll");
    EXPECT_EQ(c.feed_reason(), "");
  });
  EXPECT_EQ(broker().ws_connections(), opened);
}

}  // namespace
}  // namespace halvora

namespace halvora {
namespace {

TEST_F(LiveStreamTest, RefusedAuthorizationIsARejectionAndAThrottleOnlyHoldsTheStreamBack) {
  broker().ws_authorize_ticket(30, false);
  make_connection();
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "connected" && !c.feed_reason().empty() &&
                                                 c.feed_reason() != "still connecting"; }));
    EXPECT_EQ(c.feed_reason(), "rate limited by the broker");
    EXPECT_TRUE(co_await eventually([&] { return c.streaming(); }));  // 30 s later, here 0.3 s
    broker().ws_authorize_status(401);
    broker().ws_drop();
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "waiting_token"; }));
  });
  EXPECT_EQ(cfg.creds.access_token, "");
}

}  // namespace
}  // namespace halvora
