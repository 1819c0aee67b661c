// Who may talk to the dashboard, the token endpoint's answers, the route table and the menu-bar pair:
// plain functions, no sockets.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dashboard/controller.h"
#include "dashboard/http_guard.h"
#include "dashboard/http_token.h"
#include "dashboard/http_types.h"
#include "dashboard/server.h"

namespace halvora {
namespace {

// The tables below write 4741 out as text in their Host and Origin values, so changing this number
// alone turns the served rows into refused ones.
constexpr int PORT = 4741;

// Builds the request by aggregate initialisation, so the four values must stay in the order in
// which HttpRequest declares its members. The headers are passed exactly as given and no Host is
// added; a test that wants one must supply it.
HttpRequest request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body = {}) {
  return HttpRequest{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

TEST(DashboardGuard, HostMustNameThisServer) {
  struct Case {
    std::string name;
    // No value and an empty value are different requests: nullopt sends no Host header, while ""
    // sends one with nothing in it. Both must be refused.
    std::optional<std::string> host;
    bool served;
  } cases[] = {
      {"loopback address", "127.0.0.1:4741", true},
      {"localhost", "localhost:4741", true},
      {"localhost in capitals", "LocalHost:4741", true},
      {"IPv6 loopback", "[::1]:4741", true},
      {"another port", "127.0.0.1:4742", false},
      {"no port", "127.0.0.1", false},
      {"rebinding name", "attacker.example:4741", false},
      {"name with loopback prefix", "127.0.0.1.attacker.example:4741", false},
      {"empty", "", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.host) headers.emplace_back("Host", *c.host);
    auto refusal = refuse_request(request("GET", "/", headers), PORT, false);
    // An empty result from refuse_request means the request may go on, so the negation lines up
    // with the served column.
    EXPECT_EQ(!refusal, c.served);
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
    }
  }
  EXPECT_TRUE(is_own_host("localhost", 80)) << "the default port may be left out";
}

TEST(DashboardGuard, ForeignOriginMayNotUpgradeOrChangeState) {
  struct Case {
    std::string name;
    std::string method;
    // The two token rows pass the guard even with a foreign Origin because api_token makes that
    // check itself and answers 403. The row ending in ?x=1 pins that the exemption looks at the
    // path without its query.
    std::string target;
    std::optional<std::string> origin;
    // Handed to refuse_request as an argument; the requests built here carry no Upgrade header.
    bool upgrade;
    bool served;
  } cases[] = {
      {"own page opens the socket", "GET", "/ws", "http://127.0.0.1:4741", true, true},
      {"localhost page opens the socket", "GET", "/ws", "http://localhost:4741", true, true},
      {"no Origin opens the socket", "GET", "/ws", std::nullopt, true, true},
      {"foreign page opens the socket", "GET", "/ws", "https://evil.example", true, false},
      {"own host on another port", "GET", "/ws", "http://127.0.0.1:9999", true, false},
      {"https is not the dashboard", "GET", "/ws", "https://127.0.0.1:4741", true, false},
      {"sandboxed page", "GET", "/ws", "null", true, false},
      {"foreign page posts settings", "POST", "/api/rules", "https://evil.example", false, false},
      {"own page posts settings", "POST", "/api/rules", "http://127.0.0.1:4741", false, true},
      {"foreign page reads the page", "GET", "/", "https://evil.example", false, true},
      {"token endpoint keeps its own rule", "POST", "/api/token", "https://evil.example", false, true},
      {"token endpoint with a query", "POST", "/api/token?x=1", "https://evil.example", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid Host in every case keeps the Host rule out of the result, so a refusal can come from
    // Origin alone.
    std::vector<std::pair<std::string, std::string>> headers{{"Host", "127.0.0.1:4741"}};
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    auto refusal = refuse_request(request(c.method, c.target, headers), PORT, c.upgrade);
    EXPECT_EQ(!refusal, c.served);
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
    }
  }
}

// A broker origin is the domain itself or a name that ends in a dot plus the domain. A name that
// just ends in the same letters is not one, nor is a name that has the domain at its front.
TEST(DashboardGuard, BrokerOrigins) {
  struct Case {
    std::string origin;
    std::string host;
    bool broker;
  } cases[] = {
      {"https://trader.tradovate.com", "trader.tradovate.com", true},
      {"https://tradovate.com", "tradovate.com", true},
      {"https://TRADER.Tradovate.COM:443/path", "trader.tradovate.com", true},
      {"trader.tradovate.com", "trader.tradovate.com", true},
      {"https://eviltradovate.com", "eviltradovate.com", false},
      {"https://tradovate.com.evil.example", "tradovate.com.evil.example", false},
      {"http://127.0.0.1:4741", "127.0.0.1", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(origin_host(c.origin), c.host);
    EXPECT_EQ(is_broker_origin(c.origin), c.broker);
  }
}

// Records what reaches the live connection.
class FakeController : public Controller {
 public:
  void log_out() override {}
  std::string status() const override { return "waiting_token"; }
  std::string detail() const override { return ""; }
  std::optional<std::string> submit_token(std::string_view token) override {
    // Stores a copy, since the view need not outlive the call while the test reads the list
    // afterwards.
    submitted.emplace_back(token);
    return error;
  }
  std::vector<std::string> submitted;
  // What submit_token answers: no value accepts the token, a text refuses it and becomes the error
  // in the JSON reply.
  std::optional<std::string> error;
};

// Calls the handler directly, without the guard in front, so the 403 for the foreign page is the
// handler's own. Each row fixes the reply as well as what got through to the controller.
TEST(DashboardToken, Answers) {
  const std::string BROKER = "https://trader.tradovate.com";
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    std::string body;
    bool replay;
    std::optional<std::string> controller_error;
    int status;
    std::string reply;                    // JSON text, empty for none
    std::vector<std::string> submitted;   // what the controller received
    // True just for rows from the broker page, including those that fail: without the header the
    // browser would keep the error text from the page's script.
    bool cors;
  } cases[] = {
      {"own page", "http://127.0.0.1:4741", R"({"token":"eyJabc"})", false, {}, 200, R"({"ok":true})", {"eyJabc"}, false},
      {"login window without Origin", std::nullopt, R"({"token":"eyJabc","source":"login"})", false, {}, 200,
       R"({"ok":true})", {"eyJabc"}, false},
      {"broker page", BROKER, R"({"token":"eyJabc","source":"bookmarklet"})", false, {}, 200, R"({"ok":true})",
       {"eyJabc"}, true},
      {"foreign page", "https://evil.example", R"({"token":"eyJabc"})", false, {}, 403, "", {}, false},
      {"replay mode", BROKER, R"({"token":"eyJabc"})", true, {}, 400,
       R"({"error":"replay mode — no live connection"})", {}, true},
      {"not JSON", BROKER, "token=eyJabc", false, {}, 400, R"({"error":"invalid JSON"})", {}, true},
      {"JSON but not an object", std::nullopt, R"(["eyJabc"])", false, {}, 400, R"({"error":"invalid JSON"})", {},
       false},
      {"empty body", std::nullopt, "", false, {}, 400, R"({"error":"invalid JSON"})", {}, false},
      {"token missing", std::nullopt, R"({"source":"x"})", false, "That doesn't look like a Tradovate access token.",
       400, R"({"error":"That doesn't look like a Tradovate access token."})", {""}, false},
      {"token not text", std::nullopt, R"({"token":12})", false, "bad", 400, R"({"error":"bad"})", {"12"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each row, so that tokens recorded by an earlier row do not show up in
    // this one.
    FakeController controller;
    controller.error = c.controller_error;
    std::vector<std::pair<std::string, std::string>> headers{{"Host", "127.0.0.1:4741"}};
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    // A null controller is how the handler is told that there is no live connection.
    HttpResponse r = api_token(request("POST", "/api/token", headers, c.body), PORT, c.replay ? nullptr : &controller);
    EXPECT_EQ(r.status, c.status);
    // An empty reply needs its own branch, because parsing an empty text as JSON throws.
    if (c.reply.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      // Comparing parsed values leaves spacing and key order free.
      EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(c.reply));
      EXPECT_EQ(r.content_type, "application/json");
    }
    // An empty list shows that the handler answered before asking the controller. A missing token
    // still reaches it as "" and the number 12 as "12", so the refusal text for those comes from
    // the controller.
    EXPECT_EQ(controller.submitted, c.submitted);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.cors ? std::optional<std::string>(BROKER) : std::nullopt);
    if (c.cors) {
      EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
      EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
      // The allowed origin depends on the request, and Vary tells caches not to reuse the reply
      // for another Origin.
      EXPECT_EQ(r.header("Vary"), "Origin");
    }
  }
}

// The preflight is answered with 204 whoever asks; permission lies in the headers alone. The
// origin is echoed with its capitals intact, because a browser compares the value with its own
// origin exactly.
TEST(DashboardToken, Preflight) {
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    std::optional<std::string> allow_origin;
  } cases[] = {
      {"broker subdomain echoed as received", "https://Trader.Tradovate.com", "https://Trader.Tradovate.com"},
      {"foreign origin gets none", "https://evil.example", std::nullopt},
      {"own origin gets none", "http://127.0.0.1:4741", std::nullopt},
      {"no origin gets none", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers{{"Host", "127.0.0.1:4741"}};
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    HttpResponse r = api_token_options(request("OPTIONS", "/api/token", headers));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allow_origin);
    // Without permission the reply has no headers at all, so the other CORS fields must be left
    // out too.
    EXPECT_EQ(r.headers.empty(), !c.allow_origin);
  }
}

TEST(DashboardRoutes, NotFoundAndMethodNotAllowedDiffer) {
  RouteTable routes;
  // The co_return makes this a coroutine, as the handler type requires. The test looks at whether
  // a handler was found and does not call it.
  auto nothing = [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse{}; };
  routes.add("GET", "/", nothing);
  routes.add("POST", "/api/token", nothing);
  routes.add("OPTIONS", "/api/token", nothing);
  struct Case {
    std::string method;
    std::string path;
    int status;
    // Names the methods the path does accept, here in the order they were added: POST, then
    // OPTIONS. HEAD finds the GET handler without being registered and is not listed, so POST on
    // "/" expects just "GET".
    std::string allow;
  } cases[] = {
      {"GET", "/", 200, ""},           {"HEAD", "/", 200, ""},
      {"POST", "/", 405, "GET"},       {"GET", "/api/token", 405, "POST, OPTIONS"},
      {"GET", "/nope", 404, ""},       {"GET", "/api/token/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto match = routes.find(c.method, c.path);
    EXPECT_EQ(match.handler != nullptr, c.status == 200);
    EXPECT_EQ(match.status, c.status);
    EXPECT_EQ(match.allow, c.allow);
  }
}

// Mode and connection outrank the loss: replay and connecting keep their own state at 95 percent,
// with no label. Once connected, the limits are inclusive, so 69.9 is calm, 70 is warning and 90
// is critical.
TEST(DashboardMenubar, PairFromState) {
  // Nested pairs that start with a string become JSON objects, which gives the state the shape
  // {"mode", "conn": {...}, "agg": {...}}.
  auto state = [](std::string mode, std::string conn, double loss_pct, double pnl) {
    return ojson{{"mode", mode}, {"conn", {{"state", conn}, {"detail", ""}}}, {"agg", {{"pnl", pnl}, {"loss_pct", loss_pct}}}};
  };
  struct Case {
    std::string name;
    ojson state;
    MenubarState expected;
  } cases[] = {
      {"replay", state("replay", "replay", 95, -10), {"replay", ""}},
      {"connecting", state("live", "connecting", 95, -10), {"connecting", ""}},
      {"waiting for a token", state("live", "waiting_token", 0, 0), {"waiting", ""}},
      {"rejected", state("live", "rejected", 0, 0), {"waiting", ""}},
      {"calm just under 70", state("live", "connected", 69.9, 312), {"calm", "+$312"}},
      {"warning at 70", state("live", "connected", 70, -700), {"warning", "\u2212$700"}},
      {"critical at 90", state("live", "connected", 90, -1050), {"critical", "\u2212$1,050"}},
      {"flat day", state("live", "connected", 0, 0), {"calm", "+$0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menubar_state(c.state), c.expected);
  }
}

TEST(DashboardMenubar, MoneyLabel) {
  struct Case {
    double amount;
    std::string text;
  } cases[] = {
      {1240.5, "+$1,240"}, {1241.5, "+$1,242"}, {-85, "\u2212$85"},  {999.4, "+$999"},
      {-1234567, "\u2212$1,234,567"}, {0, "+$0"}, {1e18, "+$1,000,000,000,000,000,000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(signed_money(c.amount), c.text);
  }
}

}  // namespace
}  // namespace halvora
