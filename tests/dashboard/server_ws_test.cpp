// The live push over real WebSockets: the state on connect and after every change, many clients,
// a client that has stopped reading, refusals and the stop.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dashboard/controller.h"
#include "dashboard/http_listener.h"
#include "dashboard/server.h"
#include "dashboard/server_test_client.h"
#include "engine/engine_harness.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using testing::Harness;
using testing::run_on_loop;
using testing::WsClient;

UiOptions on_free_port() {
  UiOptions options;
  options.port = 0;
  options.page = "<html></html>";
  return options;
}

Alert alert_named(const std::string& message) { return Alert{"k:" + message, "urgent", "Rule", "", message, ""}; }

// A live connection whose state the test sets.
class ConnController : public Controller {
 public:
  void log_out() override {}
  std::string status() const override { return state; }
  std::string detail() const override { return text; }
  std::optional<std::string> submit_token(std::string_view) override { return std::nullopt; }
  void set(std::string s, std::string d) {
    state = std::move(s);
    text = std::move(d);
  }
  std::string state = "waiting_token";
  std::string text;
};

using Conn = std::pair<std::string, std::string>;

Conn conn_of(const std::string& frame) {
  const ojson state = ojson::parse(frame);
  return {state["conn"]["state"], state["conn"]["detail"]};
}

// Reads frames until `last` is shown; the connection states seen on the way, repeats folded.
asio::awaitable<std::vector<Conn>> conns_until(WsClient& client, const Conn& last) {
  std::vector<Conn> seen;
  auto frame = co_await client.read_until(
      [&](const std::string& f) {
        const Conn c = conn_of(f);
        if (seen.empty() || seen.back() != c) seen.push_back(c);
        return c == last;
      },
      200);
  EXPECT_TRUE(frame.has_value());
  co_return seen;
}

// A state frame whose newest alert carries the text.
auto newest_alert_is(const std::string& message) {
  return [message](const std::string& frame) {
    ojson state = ojson::parse(frame);
    return !state["alerts"].empty() && state["alerts"][0]["message"] == message;
  };
}

TEST(DashboardWebSocket, StateOnConnectAndAfterEveryChange) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay", on_free_port());
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    ui.note_alert(alert_named("before the page opened"));
    auto client = co_await WsClient::connect(ui.port());
    ojson first = ojson::parse(co_await client->read());
    EXPECT_EQ(first["mode"], "replay");
    EXPECT_EQ(first["conn"]["state"], "replay");
    EXPECT_EQ(first["alerts"][0]["message"], "before the page opened") << "the state at once, not a later one";

    ui.note_alert(alert_named("after"));
    EXPECT_TRUE((co_await client->read_until(newest_alert_is("after"))).has_value());
    // Text that is not UTF-8 still goes out, with the odd byte replaced.
    ui.note_alert(alert_named("bad \xff byte"));
    EXPECT_TRUE((co_await client->read_until(newest_alert_is("bad \xEF\xBF\xBD byte"))).has_value());
    EXPECT_EQ(ui.client_count(), 1u);
    co_await ui.stop();
    EXPECT_TRUE(co_await client->closed_by_server());
    EXPECT_EQ(ui.client_count(), 0u);
  });
}

TEST(DashboardWebSocket, TheTickPushesWithoutAnyChange) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay", on_free_port());
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    auto client = co_await WsClient::connect(ui.port());
    co_await client->read();
    // Nothing else happens, yet more states arrive.
    ojson next = ojson::parse(co_await client->read());
    EXPECT_EQ(next["mode"], "replay");
    co_await ui.stop();
  });
}

TEST(DashboardWebSocket, UpgradeRefusedForForeignPages) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay", on_free_port());
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    const int port = ui.port();
    struct Case {
      std::string name;
      testing::Headers headers;
      bool accepted;
    };
    const std::vector<Case> cases = {
        {"own page", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}, true},
        {"localhost page", {{"Origin", "http://localhost:" + std::to_string(port)}}, true},
        {"no Origin (the widget host)", {}, true},
        {"foreign page", {{"Origin", "https://evil.example"}}, false},
        {"rebinding host", {{"Host", "evil.example:" + std::to_string(port)}}, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string outcome = "accepted";
      try {
        auto client = co_await WsClient::connect(port, c.headers);
      } catch (const std::exception& e) {
        outcome = e.what();
      }
      EXPECT_EQ(outcome, c.accepted ? "accepted" : "upgrade refused with status 403");
    }
    co_await ui.stop();
  });
}

TEST(DashboardWebSocket, FiftyClientsAllReceiveEveryPush) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay", on_free_port());
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 50; ++i) {
      clients.push_back(co_await WsClient::connect(ui.port()));
      co_await clients.back()->read();
    }
    EXPECT_EQ(ui.client_count(), 50u);
    for (const std::string marker : {"first push", "second push"}) {
      ui.note_alert(alert_named(marker));
      int received = 0;
      for (auto& client : clients) received += (co_await client->read_until(newest_alert_is(marker))).has_value();
      EXPECT_EQ(received, 50) << marker;
    }
    co_await ui.stop();
  });
}

TEST(DashboardWebSocket, AClientThatStopsReadingHoldsUpNobody) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay", on_free_port());
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    auto stuck = co_await testing::StuckClient::connect(ui.port());
    auto reader = co_await WsClient::connect(ui.port());
    co_await reader->read();
    // Fill the feed with long alerts so every state is large: far more than the stuck client's socket
    // buffers can take over the run.
    const std::string padding(2000, 'p');
    for (int i = 0; i < 50; ++i) ui.note_alert(alert_named(padding + std::to_string(i)));
    int received = 0;
    for (int i = 0; i < 100; ++i) {
      const std::string marker = "push " + std::to_string(i);
      ui.note_alert(alert_named(marker));
      received += (co_await reader->read_until(newest_alert_is(marker), 200)).has_value();
    }
    EXPECT_EQ(received, 100);
    EXPECT_EQ(ui.client_count(), 2u) << "the stuck client is still held, with its newest state only";
    // stop() ends even with a send to the stuck client under way.
    co_await ui.stop();
    EXPECT_EQ(ui.client_count(), 0u);
  });
}

TEST(DashboardWebSocket, EveryChangeOfConnectionReachesEveryPageInOrder) {
  Harness h;
  ConnController controller;
  UIServer ui(h.engine, h.cfg, "live", on_free_port());
  ui.controller = &controller;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int i = 0; i < 3; ++i) {
      pages.push_back(co_await WsClient::connect(ui.port()));
      co_await pages.back()->read();
    }
    // A refusal as the live link makes it: all in one turn of the loop, with pushes that change
    // nothing in between, which may fold into one.
    const std::vector<Conn> changes = {{"connecting", ""},
                                       {"connecting", "reconnecting…"},
                                       {"rejected", "Session token was rejected."},
                                       {"waiting_token", "Connect from the panel to go live."}};
    for (const auto& [state, detail] : changes) {
      controller.set(state, detail);
      ui.push();
      ui.note_alert(alert_named("same connection, " + state + detail));
      ui.push();
    }
    for (auto& page : pages) {
      std::vector<Conn> seen = co_await conns_until(*page, changes.back());
      // A tick may have pushed the state from before the changes.
      if (!seen.empty() && seen.front() == Conn{"waiting_token", ""}) seen.erase(seen.begin());
      EXPECT_EQ(seen, changes);
    }
    co_await ui.stop();
  });
}

TEST(DashboardWebSocket, APageThatFallsTooFarBehindOnConnectionChangesIsDropped) {
  Harness h;
  ConnController controller;
  UIServer ui(h.engine, h.cfg, "live", on_free_port());
  ui.controller = &controller;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    auto stuck = co_await testing::StuckClient::connect(ui.port());
    auto reader = co_await WsClient::connect(ui.port());
    co_await reader->read();
    // Large states, so the stuck page's socket buffers fill early and its states pile up.
    const std::string padding(2000, 'p');
    for (int i = 0; i < 50; ++i) ui.note_alert(alert_named(padding + std::to_string(i)));
    int complete = 0;
    for (int i = 0; i < 60; ++i) {
      // Each round's texts are its own, so a tick's push of the previous round's state cannot pass for this one.
      const Conn rejected{"rejected", "refusal " + std::to_string(i)};
      const Conn waiting{"waiting_token", "Connect from the panel to go live. " + std::to_string(i)};
      controller.set(rejected.first, rejected.second);
      ui.push();
      controller.set(waiting.first, waiting.second);
      ui.push();
      const std::vector<Conn> seen = co_await conns_until(*reader, waiting);
      complete += seen.size() >= 2 && seen[seen.size() - 2] == rejected;
    }
    EXPECT_EQ(complete, 60) << "a page that reads gets every change";
    for (int i = 0; i < 200 && ui.client_count() > 1; ++i) co_await testing::settle(10);
    EXPECT_EQ(ui.client_count(), 1u) << "the stuck page holds at most " << WS_MAX_PENDING << " states, then goes";
    co_await ui.stop();
  });
}

TEST(DashboardWebSocket, DestroyedWithoutStopDropsItsClientsAndIsNeverTouchedAgain) {
  Harness h;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ui = std::make_unique<UIServer>(h.engine, h.cfg, "replay", on_free_port());
    ui->start(ex);
    auto client = co_await WsClient::connect(ui->port());
    co_await client->read();
    ui.reset();
    // The tick and the connections wake up after the server is gone and must leave it alone.
    co_await testing::settle();
    EXPECT_TRUE(co_await client->closed_by_server());
  });
}

}  // namespace
}  // namespace halvora
