// What an open page learns about the broker link: the live connection against the fake broker, feeding
// the real dashboard server, read over a real WebSocket. A refusal must reach the page with its reason
// before the connect panel comes back, wherever the broker refused.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "alerts/dispatcher.h"
#include "broker/router.h"
#include "dashboard/server.h"
#include "dashboard/server_test_client.h"
#include "engine/engine.h"
#include "live/live_connection.h"
#include "live/live_support.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Conn = std::pair<std::string, std::string>;

constexpr const char* CONNECT = "Connect from the panel to go live.";

Conn conn_of(const std::string& frame) {
  const json state = json::parse(frame, nullptr, false);
  if (!state.is_object() || !state.contains("conn")) return {};
  return {state["conn"].value("state", ""), state["conn"].value("detail", "")};
}

class LiveDashboardTest : public ::testing::Test {
 protected:
  LiveDashboardTest()
      : engine(cfg), dispatcher(cfg.alerts, /*mute=*/true), ui(engine, cfg, "live", options()),
        router(engine, dispatcher, &ui) {
    cfg.environment = "demo";
    cfg.feed = "poll";  // the poll's own behaviour; the stream has its own tests
    env.broker().standard_day();
  }

  static UiOptions options() {
    UiOptions o;
    o.port = 0;
    o.page = "<html></html>";
    return o;
  }

  // Runs the connection behind the dashboard while `script` reads the page's feed; the script's end
  // cancels the connection.
  void run(const std::function<asio::awaitable<void>(testing::WsClient&)>& script) {
    testing::ScaledClock clock;
    LiveConnection conn(cfg, router, env.dir().path() / ".env", clock);
    conn.poll_interval = 1.0;
    ui.controller = &conn;
    EXPECT_TRUE(testing::run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      ui.start(ex);
      auto page = co_await testing::WsClient::connect(ui.port());
      co_await (conn.run() || script(*page));
      co_await ui.stop();
    }));
    ui.controller = nullptr;
  }

  testing::BrokerEnv env;
  Config cfg;
  Engine engine;
  AlertDispatcher dispatcher;
  UIServer ui;
  Router router;
};

// Reads the feed until the connect panel is asked for, noting each connection state shown.
asio::awaitable<void> until_connect_panel(testing::WsClient& page, std::vector<Conn>& seen) {
  auto frame = co_await page.read_until(
      [&](const std::string& f) {
        const Conn c = conn_of(f);
        if (seen.empty() || seen.back() != c) seen.push_back(c);
        return c == Conn{"waiting_token", CONNECT};
      },
      200);
  EXPECT_TRUE(frame.has_value()) << "the connect panel never came";
}

// The state just before the connect panel, with the panel last.
std::vector<Conn> ending(const std::vector<Conn>& seen) {
  if (seen.size() < 2) return seen;
  return {seen.end() - 2, seen.end()};
}

TEST_F(LiveDashboardTest, ARefusedLoginShowsItsReasonBeforeTheConnectPanel) {
  // API-key credentials the broker does not know.
  cfg.creds.username = "me";
  cfg.creds.password = "wrong";
  cfg.creds.sec = "s";
  std::vector<Conn> seen;
  run([&](testing::WsClient& page) -> asio::awaitable<void> { co_await until_connect_panel(page, seen); });
  EXPECT_EQ(ending(seen),
            (std::vector<Conn>{{"rejected",
                                "Tradovate auth failed: Incorrect username or password. Please try again, noting "
                                "that passwords are case-sensitive."},
                               {"waiting_token", CONNECT}}));
  EXPECT_EQ(env.broker().count("/auth/accesstokenrequest"), 1u);
}

TEST_F(LiveDashboardTest, ATokenRefusedAtRenewalShowsItsReasonBeforeTheConnectPanel) {
  cfg.creds.access_token = "eyJexpired";
  std::vector<Conn> seen;
  run([&](testing::WsClient& page) -> asio::awaitable<void> { co_await until_connect_panel(page, seen); });
  EXPECT_EQ(ending(seen),
            (std::vector<Conn>{{"rejected",
                                "Session token was rejected. Tokens expire ~90 min after login — grab a fresh one "
                                "and connect again."},
                               {"waiting_token", CONNECT}}));
}

TEST_F(LiveDashboardTest, ATokenRefusedInThePollShowsItsReasonBeforeTheConnectPanel) {
  env.broker().accept_token("eyJgood", 77);
  cfg.creds.access_token = "eyJgood";
  std::vector<Conn> seen;
  run([&](testing::WsClient& page) -> asio::awaitable<void> {
    auto live = co_await page.read_until(
        [](const std::string& f) {
          const json state = json::parse(f, nullptr, false);
          return conn_of(f).first == "connected" && state["accounts"].size() == 1;
        },
        200);
    EXPECT_TRUE(live.has_value());
    env.broker().refuse_all_tokens();
    co_await until_connect_panel(page, seen);
  });
  EXPECT_EQ(ending(seen), (std::vector<Conn>{{"rejected", "token rejected (REST 401) — grab a fresh one"},
                                             {"waiting_token", CONNECT}}));
}

}  // namespace
}  // namespace halvora
