// The broker REST client against the fake broker over real TLS, with a clock on which the client's
// waits of seconds and minutes pass in milliseconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "live/tradovate.h"
#include "dashboard/server_test_client.h"
#include "live/live_support.h"
#include "support/log_capture.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using testing::FakeBroker;
using testing::TestReply;
using testing::outcome;

// Cases compare whole strings, so a change to this wording in the client has to be made here too.
// The part before the colon names the error type, as outcome() writes it.
constexpr const char* REJECTED =
    "AuthError: Session token was rejected. Tokens expire ~90 min after login — grab a fresh one and connect again.";

// GoogleTest builds a new fixture for each test, so broker, config and clock start fresh there.
// Inside one test they are shared by the clients it opens one after another, which is why looping
// cases reset scripts, credentials and recorded sleeps themselves.
class TradovateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.environment = "demo";
    broker().standard_day();
    broker().accept_token("eyJgood", 77);
  }
  FakeBroker& broker() { return env.broker(); }
  // Asked when with_client builds its client, so a test has to set other_clock before that call;
  // setting it from inside the body would come too late.
  LiveClock& live_clock() { return other_clock ? *other_clock : static_cast<LiveClock&>(clock); }

  // Runs body with an entered client.
  void with_client(const std::function<asio::awaitable<void>(TradovateClient&)>& body) {
    // A failed ASSERT returns from with_client, not from the test that called it. The test then
    // goes on with its captured results at their defaults, and its own expectations fail as well.
    ASSERT_TRUE(testing::run_on_loop([&](asio::any_io_executor) -> asio::awaitable<void> {
      TradovateClient client(cfg, live_clock(), options);
      co_await client.enter();
      co_await body(client);
      client.leave();
    }));
  }

  // Each call opens a new client, so cases in a loop share no client state, though they do share
  // cfg and the broker's counters. The answer is "ok" or the error's type and text.
  std::string login_outcome() {
    std::string result;
    with_client([&](TradovateClient& c) -> asio::awaitable<void> { result = co_await outcome(c.authenticate()); });
    return result;
  }

  // All snapshots come from one client and the last is returned. Asking for two lets a test count
  // which lists are read again and which the client still holds from the first cycle.
  json snapshot_after_login(int snapshots = 1) {
    json snap;
    with_client([&](TradovateClient& c) -> asio::awaitable<void> {
      co_await c.authenticate();
      for (int i = 0; i < snapshots; ++i) snap = co_await c._fetch_snapshot();
    });
    return snap;
  }

  testing::BrokerEnv env;
  // The renewal loop writes the token it obtains back into this object, so a test that logs in
  // again afterwards must put its starting token back first.
  Config cfg;
  // Its list of sleeps runs on across clients, so tests that compare waits clear it just before
  // the part they measure.
  testing::ScaledClock clock;
  LiveClock* other_clock = nullptr;  // used in place of `clock` when set
  net::ClientOptions options;
};

// Login trades the pasted token for an issued one. The first request carries the pasted token as
// its bearer, and cfg still holds it afterwards; writing a renewed token into cfg is left to the
// renewal loop.
TEST_F(TradovateTest, TokenModeRenewsThePastedTokenAndKeepsItsOwn) {
  cfg.creds.access_token = "eyJgood";
  std::optional<std::string> token;
  std::optional<long long> user;
  with_client([&](TradovateClient& c) -> asio::awaitable<void> {
    co_await c.authenticate();
    token = c.access_token;
    user = c.user_id;
  });
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("eyJissued.77.")) << *token;
  EXPECT_EQ(user, 77);
  EXPECT_EQ(cfg.creds.access_token, "eyJgood");  // the renewed token lives in the client only
  const auto requests = broker().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer eyJgood");
}

TEST_F(TradovateTest, TokenModeFindsTheUserThroughTheUserList) {
  // With the user id left out of the renewal answer, the client has to make a second request for
  // it. One read of the user list must be enough.
  broker().accept_token("eyJnouser", 91, /*user_id_in_answer=*/false);
  cfg.creds.access_token = "eyJnouser";
  std::optional<long long> user;
  with_client([&](TradovateClient& c) -> asio::awaitable<void> {
    co_await c.authenticate();
    user = c.user_id;
  });
  EXPECT_EQ(user, 91);
  EXPECT_EQ(broker().count("/user/list"), 1u);
}

// Both requests of a token login are scripted here: the renewal, and the user list that follows
// when the renewal names no user.
TEST_F(TradovateTest, TokenModeRefusalsAndOutages) {
  struct Case {
    const char* name;
    TestReply renewal;
    // Left unset where the login ends at the renewal, so that no reply is queued for a request
    // that is not made.
    std::optional<TestReply> user_list;
    std::string expected;
  };
  // The order of the client's checks shows in these rows. The 502 has an HTML body too, yet its
  // status decides, while HTML under a 200 gets the non-JSON text. A JSON list parses well but
  // holds no token, so it counts as a rejection just like an empty body.
  const std::vector<Case> cases = {
      {"empty body", testing::answer(200, "", {}), std::nullopt, REJECTED},
      {"blank body", testing::answer(200, "  \n", {}), std::nullopt, REJECTED},
      {"401 empty", testing::answer(401, "", {}), std::nullopt, REJECTED},
      {"JSON list", TestReply::json(json::array({1, 2})), std::nullopt, REJECTED},
      {"HTML page", testing::answer(200, "<html>login</html>", {{"Content-Type", "text/html"}}), std::nullopt,
       "AuthError: Tradovate returned a non-JSON response (HTTP 200). The token was likely rejected — grab a fresh "
       "one."},
      // A broker outage is no verdict on the token: an ordinary failure, retried later.
      {"gateway error", testing::answer(502, "<html>bad gateway</html>", {}), std::nullopt,
       "error: Tradovate answered the token renewal with HTTP 502"},
      {"empty user list", TestReply::json({{"accessToken", "eyJx"}, {"expirationTime", "2026-12-15T18:00:00Z"}}),
       TestReply::json(json::array()), "AuthError: could not resolve userId via user/list: []"},
  };
  cfg.creds.access_token = "eyJgood";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops replies an earlier case left queued, which would otherwise answer this case's login.
    broker().clear_scripts();
    broker().queue("/auth/renewaccesstoken", c.renewal);
    if (c.user_list) broker().queue("/user/list", *c.user_list);
    EXPECT_EQ(login_outcome(), c.expected);
  }
}

// With no access token set, login posts the name and password to /auth/accesstokenrequest. A
// throttled answer brings a ticket, which the client sends back after the wait it was told.
TEST_F(TradovateTest, ApiKeyLogin) {
  cfg.creds.username = "trader";
  cfg.creds.password = "pw";
  cfg.creds.sec = "sec";
  cfg.creds.cid = 8;
  broker().accept_login("trader", "pw", 55);
  const json throttle = {{"p-ticket", "T1"}, {"p-time", 3}, {"p-captcha", false}};
  // Without p-time the client falls back to a wait of 5 seconds, as the matching case expects.
  const json throttle_no_time = {{"p-ticket", "T2"}};
  struct Case {
    const char* name;
    std::vector<TestReply> replies;
    std::string expected;
    // Seconds the client slept, in order. An empty list also matters: it shows that the client
    // gave up or succeeded without waiting.
    std::vector<double> waits;
  };
  // No replies means the broker answers as set up by accept_login. After a third throttle the
  // client still waits, hence three entries of 3, and then gives up with an AuthError. A captcha
  // ends the login at once, its p-time of 19 ignored, because waiting would not solve it.
  const std::vector<Case> cases = {
      {"accepted", {}, "ok", {}},
      {"throttled once", {TestReply::json(throttle)}, "ok", {3}},
      {"throttled without p-time", {TestReply::json(throttle_no_time)}, "ok", {5}},
      {"captcha",
       {TestReply::json({{"p-ticket", "T"}, {"p-time", 19}, {"p-captcha", true}})},
       "AuthError: Tradovate requires a captcha — log in via the Trader UI once, then retry.",
       {}},
      {"three throttles",
       {TestReply::json(throttle), TestReply::json(throttle), TestReply::json(throttle)},
       "AuthError: auth kept getting throttled — try again later",
       {3, 3, 3}},
      {"error text",
       {TestReply::json({{"errorText", "Incorrect username or password."}})},
       "AuthError: Tradovate auth failed: Incorrect username or password.",
       {}},
      {"no token", {TestReply::json({{"userStatus", "Active"}})}, "AuthError: Unexpected auth response: {\"userStatus\":\"Active\"}", {}},
      {"server error", {testing::answer(500, "", {})}, "error: Tradovate answered the login with HTTP 500", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker().clear_scripts();
    for (const auto& r : c.replies) broker().queue("/auth/accesstokenrequest", r);
    clock.sleeps.clear();
    // The broker's request log runs on over all cases, so this count is also the index of this
    // case's first request.
    const auto before = broker().requests().size();
    EXPECT_EQ(login_outcome(), c.expected);
    EXPECT_EQ(clock.sleeps, c.waits);
    if (std::string(c.name) == "throttled once") {
      const auto requests = broker().requests();
      // Two requests in all: the throttled post and its retry. An extra lookup or a second retry
      // would break the count.
      ASSERT_EQ(requests.size(), before + 2);
      // The retry repeats the full credentials and adds the ticket; the ticket alone is not the
      // whole request. The first post must carry no ticket, as none had been given yet.
      const json retry = json::parse(requests.back().body);
      EXPECT_EQ(retry["p-ticket"], "T1");
      EXPECT_EQ(retry["name"], "trader");
      EXPECT_EQ(retry["cid"], 8);
      EXPECT_FALSE(json::parse(requests[before].body).contains("p-ticket"));
    }
  }
}

// The reply is scripted for /fill/list alone, so the login before it goes through and the error
// comes from the read.
TEST_F(TradovateTest, ReadsMapStatusesToErrors) {
  cfg.creds.access_token = "eyJgood";
  struct Case {
    const char* name;
    TestReply reply;
    std::string expected;
  };
  // Retry-After is read as a number of seconds, with blanks around it and decimals allowed: " 1.5
  // " gives 1.5. A missing or empty header, or the HTTP date form, gives 0, meaning no hint from
  // the broker. The poll loop then uses its own back-off.
  const std::vector<Case> cases = {
      {"401", testing::answer(401, "", {}), "AuthError: token rejected (REST 401) — grab a fresh one"},
      {"429 no header", testing::answer(429, "", {}), "RateLimited: 0.000000"},
      {"429 seconds", testing::answer(429, "", {{"Retry-After", "30"}}), "RateLimited: 30.000000"},
      {"429 decimal", testing::answer(429, "", {{"Retry-After", " 1.5 "}}), "RateLimited: 1.500000"},
      {"429 empty", testing::answer(429, "", {{"Retry-After", ""}}), "RateLimited: 0.000000"},
      {"429 date", testing::answer(429, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}), "RateLimited: 0.000000"},
      {"not JSON", testing::answer(200, "<html>", {}), "error: Tradovate sent an answer that is not JSON for /fill/list (HTTP 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker().clear_scripts();
    broker().queue("/fill/list", c.reply);
    std::string result;
    with_client([&](TradovateClient& cl) -> asio::awaitable<void> {
      co_await cl.authenticate();
      result = co_await outcome(cl._get("/fill/list"));
    });
    EXPECT_EQ(result, c.expected);
  }
  // The message prints 30 without decimals, while outcome() shows the stored value as 30.000000.
  EXPECT_EQ(RateLimited(30).what(), std::string("rate limited (429), retry after 30s"));
}

// One busy day over two snapshots: which fills stay, how the average prices are worked out, and
// which lists are asked for again.
TEST_F(TradovateTest, SnapshotKeepsOnlyTheBrokersTradingDay) {
  cfg.creds.access_token = "eyJgood";
  json today_fill = FakeBroker::fill(1, 10, "Buy", 1, 21000.25, "2026-12-15T15:00:00Z");
  json old_fill = FakeBroker::fill(2, 11, "Sell", 1, 20900, "2026-12-14T15:00:00Z", 4012, 2026, 12, 14);
  // A fill without a tradeDate cannot be shown to belong to another day, so it is kept. Dropping
  // it would lose a trade, and with it the right position.
  json undated_fill = FakeBroker::fill(3, 12, "Sell", 1, 21001, "2026-12-15T15:01:00Z");
  undated_fill.erase("tradeDate");
  broker().set_fills(json::array({today_fill, old_fill, undated_fill}));
  // The netPrice of 1.0 on the open positions is a marker that must be replaced. The long one
  // averages its buys, 300 / 2 = 150; the short one averages its sells, 500 / 2 = 250, not its
  // single buy at 100. The flat one has no open side to average and lacks the sold fields
  // altogether, so its 7.5 stands.
  broker().set_positions(json::array({
      {{"id", 1}, {"accountId", 1}, {"contractId", 4012}, {"netPos", 2}, {"netPrice", 1.0}, {"bought", 2},
       {"boughtValue", 300.0}, {"sold", 0}, {"soldValue", 0.0}, {"tradeDate", FakeBroker::trade_date(2026, 12, 15)}},
      {{"id", 2}, {"accountId", 1}, {"contractId", 4014}, {"netPos", -1}, {"netPrice", 1.0}, {"bought", 1},
       {"boughtValue", 100.0}, {"sold", 2}, {"soldValue", 500.0}, {"tradeDate", FakeBroker::trade_date(2026, 12, 15)}},
      {{"id", 3}, {"accountId", 1}, {"contractId", 4012}, {"netPos", 0}, {"netPrice", 7.5}, {"bought", 3},
       {"boughtValue", 60.0}, {"tradeDate", FakeBroker::trade_date(2026, 12, 15)}},
  }));
  broker().set_contract(4014, "ESZ6");

  // The second snapshot is the one checked, so names and accounts held from the first cycle must
  // still appear in it.
  const json snap = snapshot_after_login(2);
  EXPECT_EQ(snap["trade_date"], "2026-12-15");
  std::vector<long long> fill_ids;
  for (const auto& f : snap["fills"]) fill_ids.push_back(f["id"].get<long long>());
  EXPECT_EQ(fill_ids, (std::vector<long long>{1, 3}));
  EXPECT_DOUBLE_EQ(snap["positions"][0]["netPrice"].get<double>(), 150.0);
  EXPECT_DOUBLE_EQ(snap["positions"][1]["netPrice"].get<double>(), 250.0);
  EXPECT_DOUBLE_EQ(snap["positions"][2]["netPrice"].get<double>(), 7.5);  // flat keeps the broker's
  EXPECT_EQ(snap["contracts"], json::parse(R"([{"id":4012,"name":"MNQZ6"},{"id":4014,"name":"ESZ6"}])"));
  EXPECT_EQ(snap["orders"], json::array());
  // One account: no orders asked for; names and accounts asked once over two snapshots.
  EXPECT_EQ(broker().count("/order/list"), 0u);
  // One lookup per contract: 4012 occurs in several fills and positions, and in both snapshots,
  // yet is asked for once.
  EXPECT_EQ(broker().count("/contract/item"), 2u);
  EXPECT_EQ(broker().count("/account/list"), 1u);
  // Fills change during the day, so they are read afresh in each cycle.
  EXPECT_EQ(broker().count("/fill/list"), 2u);
}

TEST_F(TradovateTest, SnapshotDayFromFillsWhenNoCashAndOrdersOnlyWithSeveralAccounts) {
  cfg.creds.access_token = "eyJgood";
  // With no cash balance to give the trading day, it has to come from the fills. They are dated
  // the 14th and the 16th, and the later one wins.
  broker().set_cash_balances(json::array());
  broker().set_accounts(json::array({{{"id", 1}, {"name", "A"}}, {{"id", 2}, {"name", "B"}}}));
  broker().set_fills(json::array({FakeBroker::fill(1, 10, "Buy", 1, 1, "2026-12-14T15:00:00Z", 4012, 2026, 12, 14),
                                  FakeBroker::fill(2, 11, "Buy", 1, 1, "2026-12-16T15:00:00Z", 4012, 2026, 12, 16)}));
  // Orders are cut to the same day as the fills: order 10 of the 14th goes, order 11 of the 16th
  // stays. A second account is what makes the client ask for orders at all.
  broker().set_orders(json::array({{{"id", 10}, {"accountId", 1}, {"tradeDate", FakeBroker::trade_date(2026, 12, 14)}},
                                   {{"id", 11}, {"accountId", 2}, {"tradeDate", FakeBroker::trade_date(2026, 12, 16)}}}));
  const json snap = snapshot_after_login();
  EXPECT_EQ(snap["trade_date"], "2026-12-16");
  ASSERT_EQ(snap["fills"].size(), 1u);
  EXPECT_EQ(snap["fills"][0]["id"], 2);
  ASSERT_EQ(snap["orders"].size(), 1u);
  EXPECT_EQ(snap["orders"][0]["id"], 11);
  EXPECT_EQ(broker().count("/order/list"), 1u);
}

TEST_F(TradovateTest, AccountListKeepsTheLastGoodOneAndSkipsACycleWithoutAny) {
  cfg.creds.access_token = "eyJgood";
  testing::LogCapture logs("kestrin.tradovate");
  // One scripted reply serves one request, so the first cycle sees no accounts and the second gets
  // the broker's ordinary list.
  broker().queue("/account/list", TestReply::json(json::array()));
  json first, second;
  with_client([&](TradovateClient& c) -> asio::awaitable<void> {
    co_await c.authenticate();
    first = co_await c._fetch_snapshot();
    second = co_await c._fetch_snapshot();
  });
  EXPECT_EQ(first["accounts"], json::array());
  // A skipped cycle still returns an object, with an empty account list and a null day, so callers
  // can tell it from a real snapshot without catching an error.
  EXPECT_EQ(first["trade_date"], nullptr);
  EXPECT_TRUE(logs.contains("/account/list returned no accounts ([]) — skipping cycle"));
  EXPECT_EQ(second["accounts"].size(), 1u);
  EXPECT_EQ(broker().count("/fill/list"), 1u);  // the skipped cycle read nothing else
}

// The waits are read from the log lines rather than from the clock, because the pauses between
// ordinary polls would be mixed in with the back-offs there.
TEST_F(TradovateTest, PollBacksOffOnRateLimitsAndSkipsEmptySnapshots) {
  cfg.creds.access_token = "eyJgood";
  testing::LogCapture logs("kestrin.tradovate");
  // Six bare refusals in a row take the back-off past its ceiling: 8, 16, 32, 64, then 120 in
  // place of 128, and 120 again.
  for (int i = 0; i < 6; ++i) broker().queue("/cashBalance/list", testing::answer(429, "", {}));
  int delivered = 0;
  std::string ended;
  with_client([&](TradovateClient& c) -> asio::awaitable<void> {
    co_await c.authenticate();
    // The sink's error ends the poll: stop after the second snapshot. The success between resets the
    // back-off, so a Retry-After of 30 waits 30 and the next bare 429 waits 16.
    ended = co_await outcome(c.poll_rest([&](const json&) {
      // Queued from within the first delivery, so these two refusals meet the poll just after a
      // success.
      if (++delivered == 1) {
        broker().queue("/cashBalance/list", testing::answer(429, "", {{"Retry-After", "30"}}));
        broker().queue("/cashBalance/list", testing::answer(429, "", {}));
        return;
      }
      // The poll has no end of its own; an error thrown by the sink passes through poll_rest and
      // is what the test gets back.
      throw std::runtime_error("enough");
    }));
  });
  EXPECT_EQ(ended, "error: enough");
  std::vector<std::string> backoffs;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("REST rate-limited")) backoffs.push_back(line.text);
  }
  const auto line = [](int s) { return "REST rate-limited (429) — backing off " + std::to_string(s) + "s (state kept)"; };
  // After the success the step is back at 8. The header's 30 replaces that wait, but the step
  // still doubles behind it, so the last bare 429 waits 16, not 8 and not 60.
  EXPECT_EQ(backoffs, (std::vector<std::string>{line(8), line(16), line(32), line(64), line(120), line(120), line(30),
                                                line(16)}));
}

// The same ticket scheme as at login, but running out of tries ends differently: here it is a
// RateLimited, which says to come back later, and not an AuthError, which would condemn the token.
TEST_F(TradovateTest, CashBalanceSnapshotReadsAndItsFailures) {
  cfg.creds.access_token = "eyJgood";
  const std::string path = FakeBroker::SNAPSHOT_PATH;
  const json ticket = {{"p-ticket", "T1"}, {"p-time", 3}, {"p-captcha", false}};
  struct Case {
    const char* name;
    std::vector<TestReply> replies;
    long long account;
    std::string expected;  // "ok <openPnL>" or how it failed
    std::vector<double> waits;
  };
  // Three throttles give two waits, because the third is reported at once with its p-time of 3 as
  // the delay. A captcha is not waited for either, and its 19 seconds go to the caller. An error
  // text inside a well-formed answer becomes an ordinary error quoting the broker.
  const std::vector<Case> cases = {
      {"answered", {}, 1, "ok -250.0", {}},
      {"throttled once", {TestReply::json(ticket)}, 1, "ok -250.0", {3}},
      {"throttled three times", {TestReply::json(ticket), TestReply::json(ticket), TestReply::json(ticket)}, 1,
       "RateLimited: 3.000000", {3, 3}},
      {"captcha", {TestReply::json({{"p-ticket", "T"}, {"p-time", 19}, {"p-captcha", true}})}, 1,
       "RateLimited: 19.000000", {}},
      {"429", {testing::answer(429, "", {{"Retry-After", "7"}})}, 1, "RateLimited: 7.000000", {}},
      {"401", {testing::answer(401)}, 1, "AuthError: token rejected (REST 401) — grab a fresh one", {}},
      {"an account not ours", {}, 9, "error: Tradovate said: Access is denied", {}},
      {"server error", {testing::answer(503)}, 1, "error: Tradovate answered HTTP 503", {}},
      {"not JSON", {testing::answer(200, "<html>")}, 1, "error: Tradovate sent an answer that is not JSON (HTTP 200)", {}},
      {"a list", {TestReply::json(json::array())}, 1, "error: Tradovate sent an answer that is not an object", {}},
  };
  // Set once before the loop: clear_scripts drops queued replies but leaves this figure in place,
  // as the later cases rely on.
  broker().set_open_pnl(1, -250);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker().clear_scripts();
    for (const auto& r : c.replies) broker().queue(path, r);
    std::string result;
    const auto before = broker().requests().size();
    with_client([&](TradovateClient& cl) -> asio::awaitable<void> {
      co_await cl.authenticate();
      // Cleared after the login, so the list holds just the waits of the read itself.
      clock.sleeps.clear();
      json answer;
      // outcome() gives back text alone, so this wrapper stores the answer on the way. It is a
      // named local because a coroutine lambda keeps its captures in the lambda object, which must
      // live until the coroutine ends.
      auto read = [&]() -> asio::awaitable<void> { answer = co_await cl.cash_balance_snapshot(c.account); };
      result = co_await outcome(read());
      if (result == "ok") result += " " + answer["openPnL"].dump();
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(clock.sleeps, c.waits);
    const auto requests = broker().requests();
    ASSERT_GT(requests.size(), before + 1);
    const auto& read = requests[before + 1];  // the first after the login
    EXPECT_EQ(read.method, "POST");
    EXPECT_EQ(read.header("Authorization").value_or("").substr(0, 7), "Bearer ");
    // The whole body is compared, so the first try is shown to carry no ticket.
    EXPECT_EQ(json::parse(read.body), json({{"accountId", c.account}}));
    // A wait means there was a retry, so the last request must hold the ticket from the throttled
    // answer.
    if (!c.waits.empty()) {
      EXPECT_EQ(json::parse(requests.back().body)["p-ticket"], "T1");
    }
  }
}

TEST_F(TradovateTest, AutoLiqSettingsComeWithTheAccountsAndOnlyTheirs) {
  cfg.creds.access_token = "eyJgood";
  testing::LogCapture logs("kestrin.tradovate");
  // Settings are matched to accounts by id. The broker has account 1 in its list, so the entry
  // with id 2 must not reach the snapshot.
  broker().set_auto_liqs(json::array({{{"id", 1}, {"dailyLossAutoLiq", 1000}}, {{"id", 2}, {"dailyLossAutoLiq", 5}}}));
  // The first read fails: the snapshot goes on without them, and the next poll asks again.
  broker().queue("/userAccountAutoLiq/list", TestReply::json({{"errorText", "Access is denied"}}));
  std::vector<json> snaps;
  with_client([&](TradovateClient& c) -> asio::awaitable<void> {
    co_await c.authenticate();
    for (int i = 0; i < 3; ++i) snaps.push_back(co_await c._fetch_snapshot());
  });
  EXPECT_EQ(snaps[0]["userAccountAutoLiqs"], json::array());
  EXPECT_EQ(snaps[0]["fills"], json::array());
  EXPECT_TRUE(logs.contains("could not read the broker's auto-liquidation settings: Tradovate said: Access is denied "
                            "— trying again at the next poll"));
  const json only_ours = json::parse(R"([{"id":1,"dailyLossAutoLiq":1000}])");
  EXPECT_EQ(snaps[1]["userAccountAutoLiqs"], only_ours);
  // The third snapshot makes no new request for the settings; it must repeat those read in the
  // second.
  EXPECT_EQ(snaps[2]["userAccountAutoLiqs"], only_ours);
  // Read again only when the accounts are: two reads over three snapshots.
  EXPECT_EQ(broker().count("/userAccountAutoLiq/list"), 2u);
  EXPECT_EQ(broker().count("/account/list"), 1u);
}

// The renewal loop runs twice: first with the configured token untouched since login, when the new
// token goes into both client and config, then with a newer token pasted into the config, which
// must survive.
TEST_F(TradovateTest, RenewalKeepsTheTokenFreshAndLeavesANewerPastedOneAlone) {
  cfg.creds.access_token = "eyJgood";
  // Renewal is due 600 s before expiry: with 601 s of lifetime, one second after login.
  broker().set_token_lifetime(601);
  testing::LogCapture logs("kestrin.tradovate");
  std::string after_first;
  std::size_t renewals = 0;
  // Bounded waits beside the endless renewal loop; whichever ends first cancels the loop.
  auto until_creds_change = [&]() -> asio::awaitable<void> {
    // At most 2000 x 0.5 = 1000 seconds of clock time, far beyond the one second until renewal is
    // due. A loop that never renews fails the expectations instead of hanging the test.
    for (int i = 0; i < 2000 && cfg.creds.access_token == "eyJgood"; ++i) co_await clock.sleep(0.5);
  };
  auto until_next_renewal = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2000 && broker().count("/auth/renewaccesstoken") == renewals; ++i) co_await clock.sleep(0.5);
    // The broker counts the request before the client has handled the answer. This extra second
    // lets the loop finish its work, so an overwrite of the pasted token would show.
    co_await clock.sleep(1);
  };
  with_client([&](TradovateClient& c) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await c.authenticate();
    const std::string first = *c.access_token;
    // The || operator resumes when either side finishes and cancels the other, which is how the
    // endless loop is stopped.
    co_await outcome(c.renew_token_loop() || until_creds_change());
    after_first = cfg.creds.access_token;
    EXPECT_NE(*c.access_token, first);
    EXPECT_EQ(*c.access_token, cfg.creds.access_token);
    // The trader pastes a new token: the next renewal must not overwrite it.
    cfg.creds.access_token = "eyJpasted";
    // Taken before the loop restarts, as until_next_renewal waits for the count to move away from
    // this value. The lifetime is still 601 seconds, so the next renewal is again about a second
    // off.
    renewals = broker().count("/auth/renewaccesstoken");
    co_await outcome(c.renew_token_loop() || until_next_renewal());
  });
  EXPECT_TRUE(after_first.starts_with("eyJissued.")) << after_first;
  EXPECT_EQ(cfg.creds.access_token, "eyJpasted");
  EXPECT_TRUE(logs.contains_prefix("access token renewed, expires "));
}

// A 4xx is the broker refusing the request: asking again with the same credentials is what locks the
// login behind a captcha. Time-outs, throttles and server errors say nothing about the credentials.
TEST_F(TradovateTest, LoginAndTokenCheckStatusesSplitRefusalsFromOutages) {
  struct Case {
    int status;
    bool refusal;
  };
  // 408 and 429 are the two statuses of the 4xx range that count as outages. 499 stands at the top
  // of that range to show that the rule covers the range and not a list of known codes.
  const std::vector<Case> cases = {{400, true},  {401, true},  {403, true},  {404, true},  {405, true},
                                   {409, true},  {410, true},  {422, true},  {499, true},  {408, false},
                                   {429, false}, {500, false}, {502, false}, {503, false}, {504, false}};
  const json denied = {{"errorText", "Access is denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    broker().clear_scripts();
    // Emptied first, so that each half of the loop uses one way of logging in: the token here,
    // name and password below.
    cfg.creds = Credentials{};
    cfg.creds.access_token = "eyJcaptured";
    broker().queue("/auth/renewaccesstoken", testing::answer(c.status, "", {}));
    EXPECT_EQ(login_outcome(), c.refusal ? std::string(REJECTED)
                                         : fmt::format("error: Tradovate answered the token renewal with HTTP {}",
                                                       c.status));

    cfg.creds = Credentials{};
    cfg.creds.username = "trader";
    cfg.creds.password = "wrong";
    cfg.creds.sec = "sec";
    const auto posts = broker().count("/auth/accesstokenrequest");
    // The same error text is sent with each status. On a refusal the client quotes it; on an
    // outage it reports the status and leaves the text out.
    broker().queue("/auth/accesstokenrequest", TestReply::json(denied, c.status));
    EXPECT_EQ(login_outcome(), c.refusal ? std::string("AuthError: Tradovate auth failed: Access is denied")
                                         : fmt::format("error: Tradovate answered the login with HTTP {}", c.status));
    // Exactly one post, for outages as well: the client leaves the decision to try again to its
    // caller.
    EXPECT_EQ(broker().count("/auth/accesstokenrequest"), posts + 1);
  }

  // No answer at all within the deadline is an outage too.
  options.deadline = std::chrono::milliseconds(200);
  broker().clear_scripts();
  cfg.creds = Credentials{};
  cfg.creds.access_token = "eyJgood";
  broker().queue("/auth/renewaccesstoken", testing::answer(200, "", {}, std::chrono::milliseconds(2000)));
  const std::string late = login_outcome();
  EXPECT_TRUE(late.starts_with("error: ") && late.find("did not answer within 0.2s") != std::string::npos) << late;
}

// A clock on which each wait passes at once, and the machine may "sleep" during one: the wall clock
// then jumps while the monotonic clock stands still, as on a laptop whose lid was closed.
class SuspendingClock final : public LiveClock {
 public:
  double monotonic() const override { return steady_; }
  Instant utc_now() const override {
    // Slept and suspended time add up here, while monotonic() sees the slept part alone. After a
    // 60 s wait with a 7200 s suspend, steady time is 60 and the wall clock stands 7260 s past the
    // start.
    return start_ + std::chrono::microseconds(static_cast<long long>((steady_ + suspended_) * 1e6));
  }
  asio::awaitable<void> sleep(double seconds) override {
    sleeps.push_back(seconds);
    // Called before time moves on, so a hook sees the state as it was when the wait began.
    if (on_sleep) on_sleep(seconds);
    steady_ += seconds;
    if (suspend_during_next_ > 0) {
      suspended_ += suspend_during_next_;
      // Used up by one sleep, so the waits that follow pass without another jump.
      suspend_during_next_ = 0;
    }
    // A short real wait hands control back to the event loop. Without it a coroutine looping on
    // this clock would give the others no turn, and could not be stopped from beside it.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
    co_await t.async_wait(asio::use_awaitable);
  }
  void suspend_during_next_sleep(double seconds) { suspend_during_next_ = seconds; }

  std::vector<double> sleeps;
  std::function<void(double)> on_sleep;

 private:
  Instant start_ = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  double steady_ = 0, suspended_ = 0, suspend_during_next_ = 0;
};

TEST_F(TradovateTest, RenewalAfterASuspendComesAtOnceNotASuspendLater) {
  SuspendingClock suspending;
  other_clock = &suspending;
  cfg.creds.access_token = "eyJgood";
  // 90 minutes of token: renewal due 80 minutes after login. The lid closes for two hours during the
  // first wait.
  broker().set_token_lifetime(90 * 60);
  double waited_before_renewal = 0;
  // Adds up the waits asked for while the config still holds the old token, that is, up to the
  // first renewal.
  suspending.on_sleep = [&](double s) {
    if (cfg.creds.access_token == "eyJgood") waited_before_renewal += s;
  };
  // Polls on a real timer and not on the suspending clock, whose time and list of sleeps it would
  // otherwise push forward, spoiling the sums checked below.
  auto until_renewed = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5000 && cfg.creds.access_token == "eyJgood"; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  with_client([&](TradovateClient& c) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await c.authenticate();
    // Set after the login, so that the jump falls into the renewal loop's first wait. The renewal
    // is due at 5400 - 600 = 4800 s, and one slice of 60 s plus the 7200 s jump puts the wall
    // clock at 7260 s, well past it.
    suspending.suspend_during_next_sleep(2 * 3600);
    // The broker's own clock went on during the suspend: its next token outlives the jump.
    broker().set_token_lifetime(5 * 3600);
    co_await outcome(c.renew_token_loop() || until_renewed());
  });
  EXPECT_NE(cfg.creds.access_token, "eyJgood") << "never renewed";
  // One slice of at most a minute, then the wall clock showed the renewal overdue.
  EXPECT_LE(waited_before_renewal, TradovateClient::RENEW_WAIT_SLICE_S);
  // Holds for the waits after the renewal too: a long wait is cut into slices each time, so that a
  // later suspend would be noticed as soon.
  for (double s : suspending.sleeps) EXPECT_LE(s, TradovateClient::RENEW_WAIT_SLICE_S);
}

// Once logged in, a failed renewal does not end the loop, whatever the failure: it writes one
// warning, waits and asks again.
TEST_F(TradovateTest, FailedRenewalsAreLoggedAndRetriedAMinuteLater) {
  cfg.creds.access_token = "eyJgood";
  TestReply cut_short;
  // The header promises 50 bytes and one follows, so the client sees the connection close in the
  // middle of the body.
  cut_short.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{";
  struct Case {
    const char* name;
    TestReply reply;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"answer without a token", TestReply::json({{"errorText", "Expired"}}),
       R"(token renewal failed ({"errorText":"Expired"}) — retrying in 60s)"},
      {"refused with an empty body", testing::answer(401, "", {}), "token renewal failed ({}) — retrying in 60s"},
      {"body that is not JSON", testing::answer(200, "<html>", {}),
       "token renewal error: Tradovate returned a non-JSON response (HTTP 200). The token was likely rejected — "
       "grab a fresh one. — retrying in 60s"},
      {"answer cut short", cut_short,
       "token renewal error: " + broker().host() + " closed the connection — retrying in 60s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left its renewed token here. Without the reset, until_renewed would end at
    // once and cancel the loop before it did anything.
    cfg.creds.access_token = "eyJgood";
    broker().clear_scripts();
    testing::LogCapture logs("kestrin.tradovate");
    std::size_t checks_before = 0;
    auto until_renewed = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 4000 && cfg.creds.access_token == "eyJgood"; ++i) co_await clock.sleep(0.5);
    };
    with_client([&](TradovateClient& client) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      broker().set_token_lifetime(601);  // renewal due one second after login
      co_await client.authenticate();
      broker().set_token_lifetime(3600);  // and the renewed token lasts
      // Login in token mode makes a renewal request of its own. Counting and queueing after it
      // keeps the scripted failure for the loop.
      checks_before = broker().count("/auth/renewaccesstoken");
      broker().queue("/auth/renewaccesstoken", c.reply);
      clock.sleeps.clear();
      co_await outcome(client.renew_token_loop() || until_renewed());
    });
    EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    // The list is compared whole, so a second warning for the same failure would be caught.
    EXPECT_EQ(logs.at(spdlog::level::warn), std::vector<std::string>{c.logged});
    // The failure waits a minute, then the next renewal goes through and the token is fresh again.
    EXPECT_NE(std::find(clock.sleeps.begin(), clock.sleeps.end(), TradovateClient::RENEW_RETRY_S), clock.sleeps.end());
    // Two more requests: the one that failed and the one that went through.
    EXPECT_EQ(broker().count("/auth/renewaccesstoken"), checks_before + 2);
    EXPECT_TRUE(cfg.creds.access_token.starts_with("eyJissued.")) << cfg.creds.access_token;
  }
}

TEST_F(TradovateTest, PollSkipsASnapshotWithoutAccountsAndKeepsTheState) {
  cfg.creds.access_token = "eyJgood";
  testing::LogCapture logs("kestrin.tradovate");
  broker().queue("/account/list", TestReply::json(json::array()));
  std::vector<json> delivered;
  with_client([&](TradovateClient& c) -> asio::awaitable<void> {
    co_await c.authenticate();
    // The sink throws at its first call, so the poll ends with the first snapshot that is
    // delivered. Had the empty one been passed on, the test would stop there with no accounts in
    // it.
    co_await outcome(c.poll_rest([&](const json& snapshot) {
      delivered.push_back(snapshot);
      throw std::runtime_error("enough");
    }));
  });
  EXPECT_TRUE(logs.contains("empty snapshot — skipping (state kept)"));
  // The skip is logged at debug level, and it is the one line there.
  EXPECT_EQ(logs.at(spdlog::level::debug), std::vector<std::string>{"empty snapshot — skipping (state kept)"});
  // Nothing reached the router until a cycle had accounts.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["accounts"].size(), 1u);
  EXPECT_EQ(broker().count("/account/list"), 2u);
}

}  // namespace
}  // namespace halvora
