// The dashboard over real HTTP on 127.0.0.1: routes, refusals, the body limit and the token endpoint.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/presets.h"
#include "dashboard/controller.h"
#include "dashboard/http_types.h"
#include "dashboard/server.h"
#include "dashboard/server_test_client.h"
#include "engine/engine_harness.h"
#include "page/page.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using testing::Harness;
using testing::http_request;
using testing::Reply;
using testing::run_on_loop;

// The marker stands here twice, so a server that replaced just the first one would fail the body
// check in Routes.
const std::string PAGE = "<html><script>const PRESETS = __PRESETS__;</script><p>__PRESETS__</p></html>";

// Port 0 lets the system pick a free port, which keeps runs from colliding; the real number must
// be read from ui.port() after start. Passing nullopt as the page makes the server use its
// built-in one.
UiOptions on_free_port(std::optional<std::string> page = PAGE) {
  UiOptions options;
  options.port = 0;
  options.page = std::move(page);
  return options;
}

// Accepts whatever it is given and keeps it, so a test can tell a token that arrived from one that
// was stopped on the way.
class TokenController : public Controller {
 public:
  void log_out() override {}
  std::string status() const override { return "waiting_token"; }
  std::string detail() const override { return ""; }
  std::optional<std::string> submit_token(std::string_view token) override {
    tokens.emplace_back(token);
    return std::nullopt;
  }
  std::vector<std::string> tokens;
};

TEST(DashboardHttp, Routes) {
  // Declared before the server, which is built on its engine and configuration, so that it is
  // destroyed after it. The other tests keep the same order.
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay", on_free_port());
  const std::string presets = as_payload().dump();
  // The coroutine uses the locals by reference; they stay alive because run_on_loop does not
  // return before the body has ended or its time is up.
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    const int port = ui.port();
    EXPECT_NE(port, 0);
    struct Case {
      std::string method;
      std::string target;
      int status;
      std::string body;  // expected body; "*" skips the check
      std::string allow;
    };
    // GET on /ws without the upgrade headers is a known route used wrongly, hence 400 instead of
    // 404. A query does not affect the match, as /?compact shows.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "<html><script>const PRESETS = " + presets + ";</script><p>" + presets + "</p></html>", ""},
        {"GET", "/?compact", 200, "*", ""},
        {"HEAD", "/", 200, "", ""},
        {"GET", "/nope", 404, "*", ""},
        {"POST", "/", 405, "*", "GET"},
        {"GET", "/api/token", 405, "*", "POST, OPTIONS"},
        {"DELETE", "/api/token", 405, "*", "POST, OPTIONS"},
        {"GET", "/ws", 400, "*", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target);
      Reply r = co_await http_request(port, c.method, c.target);
      EXPECT_EQ(r.status, c.status);
      if (c.body != "*") {
        EXPECT_EQ(r.body, c.body);
      }
      if (c.status == 200) {
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      }
      if (!c.allow.empty()) {
        EXPECT_EQ(r.header("Allow"), c.allow);
      }
    }
    Reply head = co_await http_request(port, "HEAD", "/");
    // HEAD must announce the length a GET would send. Each of the two markers is 11 characters
    // long and gives way to the presets, so presets of 500 characters would make the page 978
    // longer than PAGE.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(PAGE.size() - 2 * 11 + 2 * presets.size()));

    // Kept alive: one connection answers in order.
    std::vector<std::pair<std::string, std::string>> requests;
    // The 404 sits in the middle to show that an error reply leaves the connection usable for the
    // request after it.
    for (const char* target : {"/", "/x", "/"}) requests.emplace_back("GET", target);
    auto replies = co_await testing::http_requests_on_one_connection(port, requests);
    std::vector<int> statuses;
    for (const auto& r : replies) statuses.push_back(r.status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200}));
    // Stopping is awaited inside the body, while the loop still runs; run_on_loop stops the loop
    // as soon as the body ends.
    co_await ui.stop();
  });
}

TEST(DashboardHttp, ServesTheBuiltInPageWithThePresets) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay", on_free_port(std::nullopt));
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    Reply r = co_await http_request(ui.port(), "GET", "/?compact");
    EXPECT_EQ(r.status, 200);
    // A rough lower bound that tells a real page from a stub or an error text.
    EXPECT_GT(r.body.size(), 1000u);
    EXPECT_EQ(r.body.find("__PRESETS__"), std::string::npos);
    EXPECT_NE(r.body.find(as_payload().dump()), std::string::npos);
    // Shows that the marker was there to begin with; otherwise its absence from the reply would
    // prove nothing about the replacement.
    EXPECT_NE(dashboard_page().find("__PRESETS__"), std::string_view::npos) << "the page carries the marker";
    co_await ui.stop();
  });
}

// Follows refusals through the real server. A foreign Origin gets 403, while the own page posting
// to an unknown path gets past the guard and meets the 404 of the route table.
TEST(DashboardHttp, RefusesForeignHostsOriginsAndLargeBodies) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay", on_free_port());
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    const int port = ui.port();
    // The port is chosen at run time, so the own origin has to be put together here.
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
      std::string name;
      std::string method;
      std::string target;
      // A Host given here replaces the one the client sets by default, which names this server.
      testing::Headers headers;
      std::string body;
      int status;
    };
    // The last two rows sit on either side of the limit: one byte more gives 413, while a body of
    // exactly MAX_BODY_BYTES is read and then refused by the endpoint with 400.
    const std::vector<Case> cases = {
        {"rebinding host", "GET", "/", {{"Host", "evil.example:" + std::to_string(port)}}, "", 403},
        {"host on another port", "GET", "/", {{"Host", "127.0.0.1:1"}}, "", 403},
        {"localhost is this server", "GET", "/", {{"Host", "localhost:" + std::to_string(port)}}, "", 200},
        {"foreign page posts to the API", "POST", "/api/snooze", {{"Origin", "https://evil.example"}}, "{}", 403},
        {"own page posts to an unknown path", "POST", "/api/nope", {{"Origin", own}}, "{}", 404},
        {"foreign page posts a token", "POST", "/api/token", {{"Origin", "https://evil.example"}},
         R"({"token":"eyJ"})", 403},
        {"body over the limit", "POST", "/api/token", {}, std::string(MAX_BODY_BYTES + 1, 'x'), 413},
        {"body at the limit", "POST", "/api/token", {}, std::string(MAX_BODY_BYTES, 'x'), 400},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Reply r = co_await http_request(port, c.method, c.target, c.headers, c.body);
      EXPECT_EQ(r.status, c.status);
    }
    // Still serving after every refusal.
    EXPECT_EQ((co_await http_request(port, "GET", "/")).status, 200);
    co_await ui.stop();
  });
}

// Takes tokens through guard, route and handler together, with a fresh server for each row. Replay
// rows expect 400 for a POST, yet still answer the preflight with 204.
TEST(DashboardHttp, TokenEndpoint) {
  const std::string BROKER = "https://trader.tradovate.com";
  struct Case {
    std::string name;
    std::string mode;
    std::string method;
    std::optional<std::string> origin;
    int status;
    std::string reply;
    bool cors;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"replay has no live connection", "replay", "POST", BROKER, 400,
       R"({"error":"replay mode — no live connection"})", true, {}},
      {"preflight from the broker", "replay", "OPTIONS", BROKER, 204, "", true, {}},
      {"preflight from elsewhere", "replay", "OPTIONS", "https://evil.example", 204, "", false, {}},
      {"live token from the broker", "live", "POST", BROKER, 200, R"({"ok":true})", true, {"eyJtoken"}},
      {"live token from the login window", "live", "POST", std::nullopt, 200, R"({"ok":true})", false, {"eyJtoken"}},
      {"live token from elsewhere", "live", "POST", "https://evil.example", 403, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Outlives the server declared after it, which holds a plain pointer to it in live mode.
    TokenController controller;
    UIServer ui(h.engine, h.cfg, c.mode, on_free_port());
    // Set before start; in replay mode the server is left without a controller, so the token list
    // has to stay empty.
    if (c.mode == "live") ui.controller = &controller;
    run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ui.start(ex);
      // JSON is not among the content types a page may send across origins without asking, which
      // is why the browser sends a preflight first.
      testing::Headers headers{{"Content-Type", "application/json"}};
      if (c.origin) headers.emplace_back("Origin", *c.origin);
      std::string body = c.method == "POST" ? R"({"token":"eyJtoken","source":"bookmarklet"})" : "";
      Reply r = co_await http_request(ui.port(), c.method, "/api/token", headers, body);
      EXPECT_EQ(r.status, c.status);
      if (c.reply.empty()) {
        EXPECT_EQ(r.body, "");
      } else {
        EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(c.reply));
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      }
      // With permission the reply repeats the Origin that was sent; otherwise the header must be
      // missing altogether.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.cors ? c.origin : std::nullopt);
      EXPECT_EQ(controller.tokens, c.tokens);
      co_await ui.stop();
    });
  }
}

}  // namespace
}  // namespace halvora
