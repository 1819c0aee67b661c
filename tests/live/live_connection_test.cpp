// The live connection over a whole day against the fake broker: waiting for a token, connecting,
// refusals, a newer token replacing a refused one, sign-out, retries, and the env file it keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/chrono.h>

#include "alerts/dispatcher.h"
#include "live/live_connection.h"
#include "broker/router.h"
#include "broker/ui_sink.h"
#include "dashboard/server_test_client.h"
#include "engine/engine.h"
#include "live/live_support.h"
#include "support/log_capture.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::TestReply;
using StatePair = std::pair<std::string, std::string>;

// Besides being checked, this text is the signal the scripts wait for: once it is the detail, the
// connection is idle and ready for a token. It must match the connection's wording exactly.
constexpr const char* CONNECT = "Connect from the panel to go live.";
// The detail shown when a login is refused. A refusal during the poll carries a different text.
constexpr const char* REJECTED =
    "Session token was rejected. Tokens expire ~90 min after login — grab a fresh one and connect again.";

// Records the connection's status and detail at every push, as the dashboard would show them.
struct RecordingUi final : UiSink {
  // Null until make_connection sets it, because the router needs this sink before a connection
  // exists. Pushes that arrive before then are not recorded.
  const LiveConnection* conn = nullptr;
  const LiveClock* clock = nullptr;
  // The history is kept as well as the current state, since a status such as "rejected" can be
  // replaced before a polling script looks.
  std::vector<StatePair> pushes;
  std::vector<double> push_times;  // monotonic seconds of each push
  void note_event(const Event&) override {}
  // Scripts wait on this count when they need data to have arrived, which the "connected" status
  // alone does not show.
  void note_sync() override { ++syncs; }
  void push() override {
    if (conn) pushes.emplace_back(conn->status(), conn->detail());
    // Added in step with pushes, so the same index in both lists means the same push. A test that
    // compares times must not clear one list without the other.
    if (conn && clock) push_times.push_back(clock->monotonic());
  }
  // Leaves the recorded history alone, so a test can still look back at pushes made before a
  // reset.
  void reset() override {}
  int syncs = 0;
};

// Suspends only this coroutine. A plain thread sleep would also stop the connection, which runs on
// the same loop.
asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` every millisecond for at most `limit_ms` of real time.
asio::awaitable<bool> eventually(std::function<bool()> pred, int limit_ms = 10000) {
  // The limit counts pauses and not elapsed time, so the real wait is somewhat longer than
  // limit_ms. The condition is looked at before the first pause, so one that already holds costs
  // nothing.
  for (int i = 0; i < limit_ms; ++i) {
    if (pred()) co_return true;
    co_await pause_ms(1);
  }
  // One last look, since the condition may have become true during the final pause.
  co_return pred();
}

// Wires a real engine, dispatcher and router to a fake broker, with a scaled clock so that pauses
// of seconds pass in milliseconds. A test prepares tokens and settings, calls make_connection,
// then hands run a script that plays the trader, and checks the recorded pushes, requests, log and
// env file afterwards.
class LiveConnectionTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not the order written here, so
  // anything used by a later member must also be declared before it.
  LiveConnectionTest()
      : env_path(env.dir().path() / ".env"),
        engine(cfg),
        dispatcher(cfg.alerts, /*mute=*/true),
        router(engine, dispatcher, &ui) {
    // Set after the engine and router are built but before any connection is, since
    // make_connection runs later from the test.
    cfg.environment = "demo";
    cfg.feed = "poll";  // the poll's own behaviour; the stream has its own tests
    broker().standard_day();
  }

  testing::FakeBroker& broker() { return env.broker(); }

  // The scale is the real seconds one clock second takes. At 0.001 a 3 s pause lasts 3 ms, at 0.5
  // it lasts 1.5 s. Tests pick a larger scale when they must act in the middle of a wait.
  LiveConnection& make_connection(double scale = 0.001) {
    clock = std::make_unique<testing::ScaledClock>(scale);
    conn = std::make_unique<LiveConnection>(cfg, router, env_path, *clock);
    // One clock second, which is one real millisecond at the default scale, so a script sees many
    // polls in a short time.
    conn->poll_interval = 1.0;
    // Attached after construction, so the record holds only pushes made from here on. Earlier
    // pushes are kept, and a test that calls this repeatedly has to clear them itself.
    ui.conn = conn.get();
    ui.clock = clock.get();
    return *conn;
  }

  // Runs the connection beside the script; the script's end cancels the connection.
  void run(const std::function<asio::awaitable<void>(LiveConnection&)>& script) {
    // An ASSERT in a helper returns only from the helper, so the checks after a failed run still
    // execute.
    ASSERT_TRUE(conn);
    ASSERT_TRUE(testing::run_on_loop([&](asio::any_io_executor) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // The operator ends as soon as one side finishes and cancels the other. The tests therefore
      // rely on the connection running until it is cancelled: if it returned early, the rest of
      // the script would be skipped.
      co_await (conn->run() || script(*conn));
    }));
  }

  // Looks for an exact pair of status and detail anywhere in the history. It says nothing about
  // order or about the current state.
  bool pushed(const StatePair& state) const {
    return std::find(ui.pushes.begin(), ui.pushes.end(), state) != ui.pushes.end();
  }

  testing::BrokerEnv env;
  fs::path env_path;
  Config cfg;
  Engine engine;
  AlertDispatcher dispatcher;
  RecordingUi ui;
  Router router;
  // Declared before conn, which uses it by reference. Members are destroyed in reverse order, so
  // the connection goes first.
  std::unique_ptr<testing::ScaledClock> clock;
  std::unique_ptr<LiveConnection> conn;
};

TEST_F(LiveConnectionTest, WithoutCredentialsItWaitsAndSendsNothing) {
  make_connection();
  // The connection is already waiting before it runs. The invitation to connect appears only once
  // run has started.
  EXPECT_EQ(conn->status(), "waiting_token");
  EXPECT_EQ(conn->detail(), "");
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.detail() == CONNECT; }));
    // Fifty seconds on this clock, enough for an unwanted request to show up.
    co_await pause_ms(50);
  });
  EXPECT_EQ(ui.pushes.front(), StatePair("waiting_token", CONNECT));
  EXPECT_TRUE(broker().requests().empty());
}

// submit_token does its work at once, without the loop running: it returns nothing on success or
// the message for the trader, and changes the credentials and the file before it returns.
TEST_F(LiveConnectionTest, SubmittedTokensAreCleanedOrRefused) {
  make_connection();
  struct Case {
    const char* name;
    // The text as pasted. The case with a line break starts with eyJ but must still be refused,
    // because written as it stands it would add a second assignment to the env file.
    std::string posted;
    std::optional<std::string> stored;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"blanks and quotes", "  \"eyJabc.def\"\n", "eyJabc.def"},
      {"plain", "eyJxyz", "eyJxyz"},
      {"not a token", "abc.def", std::nullopt},
      {"empty", "", std::nullopt},
      {"quotes only", "\"\"", std::nullopt},
      {"a line break inside", "eyJabc\nTRADOVATE_USERNAME=x", std::nullopt},
  };
  test_support::write_text(env_path, "# mine\nOTHER=1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read afresh for each case, since the refused ones must leave whatever the last accepted
    // token wrote, not the first content.
    const std::string before = test_support::slurp(env_path);
    const auto error = conn->submit_token(c.posted);
    if (c.stored) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(cfg.creds.access_token, *c.stored);
      // The second accepted token must replace the first, leaving a single token line after the
      // trader's own lines.
      EXPECT_EQ(test_support::slurp(env_path), "# mine\nOTHER=1\nTRADOVATE_ACCESS_TOKEN=" + *c.stored + "\n");
    } else {
      EXPECT_EQ(error, "That doesn't look like a Tradovate access token (should start with eyJ).");
      EXPECT_EQ(test_support::slurp(env_path), before);
    }
  }
  // The file holds a credential, so only its owner may read or write it. The mask limits the
  // comparison to the ordinary permission bits.
  EXPECT_EQ(fs::status(env_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The two rewrites differ. Saving a token drops blank lines and lines that are neither comment nor
// assignment, removes the old token line even when it is indented or has spaces around the equals
// sign, and puts the new one last. Signing out removes the token line and leaves the rest as it
// was, blank lines included.
TEST_F(LiveConnectionTest, EnvFileKeepsCommentsAndAssignmentsAndLosesOnlyTheTokenOnSignOut) {
  make_connection();
  test_support::write_text(env_path,
                           "# broker login\n\nTRADOVATE_USERNAME=me\n  TRADOVATE_ACCESS_TOKEN = eyJold\nnot an assignment\n"
                           "\t# indented comment\nANTHROPIC_API_KEY=k\n");
  ::chmod(env_path.c_str(), 0644);
  ASSERT_EQ(conn->submit_token("eyJnew"), std::nullopt);
  EXPECT_EQ(test_support::slurp(env_path),
            "# broker login\nTRADOVATE_USERNAME=me\n\t# indented comment\nANTHROPIC_API_KEY=k\n"
            "TRADOVATE_ACCESS_TOKEN=eyJnew\n");
  // The file was opened to other users just before, so this shows that saving tightens an existing
  // file too.
  EXPECT_EQ(fs::status(env_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  test_support::write_text(env_path, "A=1\n\n# c\nTRADOVATE_ACCESS_TOKEN=eyJnew\nB=2\n");
  conn->log_out();
  EXPECT_EQ(test_support::slurp(env_path), "A=1\n\n# c\nB=2\n");

  // The shell's "export NAME=value" form is read the same way by the loader and by both rewrites.
  test_support::write_text(env_path,
                           "export TRADOVATE_USERNAME=me\n\nexport\tTRADOVATE_PASSWORD=pw\n"
                           "  export TRADOVATE_ACCESS_TOKEN=eyJold\nexported=1\nexport =x\nexport\n");
  ASSERT_EQ(conn->submit_token("eyJnewer"), std::nullopt);
  // Only the word export followed by a blank counts as the prefix, so exported=1 is kept as an
  // ordinary assignment. "export =x" stays because it has an equals sign, and the bare "export"
  // goes because it has none.
  EXPECT_EQ(test_support::slurp(env_path),
            "export TRADOVATE_USERNAME=me\nexport\tTRADOVATE_PASSWORD=pw\nexported=1\nexport =x\n"
            "TRADOVATE_ACCESS_TOKEN=eyJnewer\n");
  test_support::write_text(env_path, "export TRADOVATE_USERNAME=me\n\nexport TRADOVATE_ACCESS_TOKEN = eyJnewer\n# c\n");
  conn->log_out();
  EXPECT_EQ(test_support::slurp(env_path), "export TRADOVATE_USERNAME=me\n\n# c\n");
  // Signing out takes effect without the loop running, and its message stays until the connection
  // next changes the detail.
  EXPECT_EQ(conn->status(), "waiting_token");
  EXPECT_EQ(conn->detail(), "Signed out.");
  EXPECT_EQ(cfg.creds.access_token, "");
}

// Saving the token is a convenience for the next start. If it fails, the trader gets no error and
// the token is used for this session.
TEST_F(LiveConnectionTest, AnUnwritableEnvFileIsLoggedAndTheTokenStillCounts) {
  make_connection();
  // The folder does not exist, so the file cannot be created.
  env_path = env.dir().path() / "missing-folder" / ".env";
  conn = std::make_unique<LiveConnection>(cfg, router, env_path, *clock);
  testing::LogCapture logs("kestrin.live");
  EXPECT_EQ(conn->submit_token("eyJabc"), std::nullopt);
  EXPECT_EQ(cfg.creds.access_token, "eyJabc");
  // Only the beginning is compared, since the rest of the line depends on the failure.
  EXPECT_TRUE(logs.contains_prefix("could not persist token to .env: "));
}

// The normal path from start to data: wait for the invitation, submit a token, pass through
// "connecting" to "connected", then let the poll fill the router and through it the engine.
TEST_F(LiveConnectionTest, AcceptedTokenConnectsAndFeedsTheRouter) {
  broker().accept_token("eyJgood", 77);
  make_connection();
  testing::LogCapture logs("kestrin.live");
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.detail() == CONNECT; }));
    EXPECT_EQ(c.submit_token("eyJgood"), std::nullopt);
    // Waits for a second sync, so the checks below look at a connection that kept delivering and
    // not only at its first read.
    EXPECT_TRUE(co_await eventually([&] { return ui.syncs >= 2; }));
  });
  EXPECT_TRUE(pushed({"connecting", ""}));
  EXPECT_TRUE(pushed({"connected", "userId 77"}));
  EXPECT_TRUE(router.seeded());
  EXPECT_EQ(engine.aggregate().accounts, 1);
  EXPECT_TRUE(logs.contains("live: connected to Tradovate (userId 77)"));
  // The log never carries a token.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find("eyJ"), std::string::npos) << line.text;
}

// With a token already in the credentials the first push is "connecting", so the trader never sees
// the invitation.
TEST_F(LiveConnectionTest, ATokenFromTheEnvFileConnectsAtOnce) {
  broker().accept_token("eyJsaved", 5);
  cfg.creds.access_token = "eyJsaved";
  make_connection();
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "connected"; }));
  });
  // Ends the test when nothing was pushed, because front on an empty vector is undefined.
  ASSERT_FALSE(ui.pushes.empty());
  EXPECT_EQ(ui.pushes.front(), StatePair("connecting", ""));
}

// The broker was never told to accept this token. The refusal must be shown once, then give way to
// the invitation, with no second request for the same token.
TEST_F(LiveConnectionTest, ARejectedTokenAsksForANewOneAndIsNotRetried) {
  make_connection();
  test_support::write_text(env_path, "");
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.detail() == CONNECT; }));
    EXPECT_EQ(c.submit_token("eyJexpired"), std::nullopt);
    // The refusal is looked up in the history, since the status may have moved on by the time the
    // script looks.
    EXPECT_TRUE(co_await eventually([&] { return pushed({"rejected", REJECTED}); }));
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "waiting_token" && c.detail() == CONNECT; }));
    co_await pause_ms(50);
  });
  // The refused token is cleared in memory but left in the env file, as the file check below
  // shows. Only a sign-out or a newer token removes it there.
  EXPECT_EQ(cfg.creds.access_token, "");
  EXPECT_EQ(broker().count("/auth/renewaccesstoken"), 1u);
  EXPECT_EQ(test_support::slurp(env_path), "TRADOVATE_ACCESS_TOKEN=eyJexpired\n");
  const auto rejected = std::find(ui.pushes.begin(), ui.pushes.end(), StatePair("rejected", REJECTED));
  ASSERT_NE(rejected, ui.pushes.end());
  // Makes sure a push follows before it is read. That next push must be the invitation, so nothing
  // comes between refusal and waiting.
  ASSERT_NE(rejected + 1, ui.pushes.end());
  EXPECT_EQ(*(rejected + 1), StatePair("waiting_token", CONNECT));
}

TEST_F(LiveConnectionTest, ANewerTokenReplacesTheRejectedOneNoSoonerThanThreeSecondsLater) {
  broker().accept_token("eyJB", 8);
  // Token A's check takes a while (5 ms of real time: half a second on this clock).
  broker().queue("/auth/renewaccesstoken", testing::answer(200, "", {}, std::chrono::milliseconds(5)));
  // Ten times slower than the default, so the broker's delay leaves room to submit the second
  // token while the first is being checked. The 3 s spacing takes 30 ms of real time.
  make_connection(0.01);
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.detail() == CONNECT; }));
    EXPECT_EQ(c.submit_token("eyJA"), std::nullopt);
    // The broker has token A's request and holds back its answer, so token B arrives in the middle
    // of that attempt.
    EXPECT_TRUE(co_await eventually([&] { return broker().count("/auth/renewaccesstoken") == 1; }));
    EXPECT_EQ(c.submit_token("eyJB"), std::nullopt);
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "connected"; }));
  });
  EXPECT_TRUE(pushed({"connecting", "reconnecting with your new token…"}));
  // A's refusal no longer matters once B is there, so the trader must not be told to fetch another
  // token.
  EXPECT_FALSE(pushed({"rejected", REJECTED}));
  const auto requests = broker().requests();
  std::vector<std::string> bearers;
  for (const auto& r : requests) {
    if (r.path() == "/v1/auth/renewaccesstoken") bearers.push_back(r.header("Authorization").value_or(""));
  }
  ASSERT_GE(bearers.size(), 2u);
  EXPECT_EQ(bearers[0], "Bearer eyJA");
  EXPECT_EQ(bearers[1], "Bearer eyJB");
  // Each attempt starts with a ("connecting", "") push: the second came no sooner than 3 s after the first.
  std::vector<double> starts;
  for (std::size_t i = 0; i < ui.pushes.size(); ++i) {
    // Pushes with a reconnecting detail are left out, as they come between attempts and would make
    // the gap look shorter.
    if (ui.pushes[i] == StatePair("connecting", "")) starts.push_back(ui.push_times[i]);
  }
  ASSERT_GE(starts.size(), 2u);
  // Measured in clock seconds from start to start, not from the end of the first attempt. If A
  // starts at 10.0 and is refused at 10.5, B waits another 2.5 s and starts at 13.0 or later.
  EXPECT_GE(starts[1] - starts[0], 3.0);
}

// Both kinds of credentials are set, so the test can show that signing out of the token does not
// fall back to the username and password.
TEST_F(LiveConnectionTest, SignOutStopsThePollAndApiKeyCredentialsStayUnused) {
  broker().accept_token("eyJgood", 77);
  broker().accept_login("me", "pw", 77);
  cfg.creds.username = "me";
  cfg.creds.password = "pw";
  cfg.creds.sec = "s";
  cfg.creds.access_token = "eyJgood";
  test_support::write_text(env_path, "X=1\nTRADOVATE_ACCESS_TOKEN=eyJgood\n");
  make_connection();
  testing::LogCapture logs("kestrin.live");
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "connected" && ui.syncs >= 1; }));
    c.log_out();
    EXPECT_TRUE(co_await eventually([&] { return c.detail() == CONNECT; }));
    // A request already on the wire when the sign-out landed may still reach the broker; let it.
    co_await pause_ms(20);
    // The count is taken after the pause, so a late request cannot be mistaken for continued
    // polling.
    const auto reads = broker().count("/fill/list");
    co_await pause_ms(100);  // a hundred poll intervals on this clock
    EXPECT_EQ(broker().count("/fill/list"), reads);
  });
  EXPECT_TRUE(pushed({"waiting_token", "Signed out."}));
  EXPECT_TRUE(logs.contains("live connection closed (signed out)"));
  EXPECT_TRUE(logs.contains("signed out — token cleared"));
  // The broker would have accepted this login, so a count of zero shows that it was never tried.
  EXPECT_EQ(broker().count("/auth/accesstokenrequest"), 0u);
  EXPECT_EQ(test_support::slurp(env_path), "X=1\n");
}

// A dropped connection is not a refusal: the token is kept and the connection tries again by
// itself, both when the login fails and when the poll does.
TEST_F(LiveConnectionTest, FailuresAreRetriedAfterTheirPauses) {
  broker().accept_token("eyJgood", 77);
  cfg.creds.access_token = "eyJgood";
  // The first login meets a dropped connection, then the poll does.
  broker().queue("/auth/renewaccesstoken", testing::dropped());
  make_connection();
  testing::LogCapture logs("kestrin.live");
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "connected"; }));
    broker().queue("/fill/list", testing::dropped());
    // Nothing is awaited between queueing the failure and reading this count, so the connection
    // cannot log in again in between. Any higher count later is the login that follows the failed
    // poll.
    const auto logins = broker().count("/auth/renewaccesstoken");
    EXPECT_TRUE(co_await eventually([&] { return broker().count("/auth/renewaccesstoken") > logins; }));
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "connected"; }));
  });
  EXPECT_TRUE(pushed({"connecting", "reconnecting…"}));
  EXPECT_TRUE(logs.contains_prefix("auth error: "));
  EXPECT_TRUE(logs.contains_prefix("poll error: "));
  // The clock records each requested pause in its own seconds, so fixed pauses of 10 and 3 seconds
  // can be compared exactly whatever the scale.
  EXPECT_NE(std::find(clock->sleeps.begin(), clock->sleeps.end(), 10.0), clock->sleeps.end());
  EXPECT_NE(std::find(clock->sleeps.begin(), clock->sleeps.end(), 3.0), clock->sleeps.end());
}

TEST_F(LiveConnectionTest, A401DuringThePollSendsTheTraderBackToConnect) {
  broker().accept_token("eyJgood", 77);
  cfg.creds.access_token = "eyJgood";
  make_connection();
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "connected" && ui.syncs >= 1; }));
    // The next poll is answered 401. This ends the session instead of being retried like a dropped
    // connection.
    broker().refuse_all_tokens();
    EXPECT_TRUE(co_await eventually([&] { return c.detail() == CONNECT; }));
  });
  EXPECT_TRUE(pushed({"rejected", "token rejected (REST 401) — grab a fresh one"}));
  // Clearing the token is what keeps the connection from starting again with it.
  EXPECT_EQ(cfg.creds.access_token, "");
}

// A refusal in any 4xx form sends the trader to the connect panel and is never sent again: a bad
// API-key login posted every 10 s is what makes the broker demand a captcha.
TEST_F(LiveConnectionTest, AnyClientErrorAtLoginIsARefusalNeverRetried) {
  struct Case {
    const char* name;
    // Chooses the credentials and with them the login path: a pasted token is renewed, API-key
    // credentials are posted.
    bool token_mode;
    TestReply reply;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"captured token answered 403", true, testing::answer(403, "", {}), REJECTED},
      {"captured token answered 404 with a page", true,
       testing::answer(404, "<html>not here</html>", {{"Content-Type", "text/html"}}),
       "Tradovate returned a non-JSON response (HTTP 404). The token was likely rejected — grab a fresh one."},
      {"API-key login answered 400", false, TestReply::json({{"error", "invalid_client"}}, 400),
       R"(Unexpected auth response: {"error":"invalid_client"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers set with always would otherwise stay in force for the following cases.
    broker().clear_scripts();
    // Starts from empty credentials, so a username left by one case cannot change the login path
    // of the next.
    cfg.creds = Credentials{};
    if (c.token_mode) {
      cfg.creds.access_token = "eyJsaved";
    } else {
      cfg.creds.username = "me";
      cfg.creds.password = "wrong";
      cfg.creds.sec = "s";
    }
    const std::string path = c.token_mode ? "/auth/renewaccesstoken" : "/auth/accesstokenrequest";
    broker().always(path, c.reply);
    // The broker's request count runs on across the cases, so each one compares with its own
    // starting point.
    const auto sent_before = broker().count(path);
    // Cleared so that pushed sees only this case: the first two cases could otherwise satisfy each
    // other.
    ui.pushes.clear();
    make_connection();
    run([&](LiveConnection& live) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await eventually([&] { return live.detail() == CONNECT; }));
      co_await pause_ms(100);  // ten 10-second retry pauses on this clock
    });
    EXPECT_TRUE(pushed({"rejected", c.detail}));
    EXPECT_FALSE(pushed({"connecting", "reconnecting…"}));
    // Exactly one login was sent, although the script stayed long enough for several retries.
    EXPECT_EQ(broker().count(path), sent_before + 1);
  }
}

// An answer to an abandoned login must change nothing: not the status, not the user, not the env
// file. The late answer here is a success for user 77, which would take over the session if it
// were still listened to.
TEST_F(LiveConnectionTest, SignOutAndANewTokenDuringALoginAbandonTheOldAttempt) {
  // Token A belongs to user 77; its check is slow. Token B belongs to user 88.
  broker().accept_token("eyJA", 77);
  broker().accept_token("eyJB", 88);
  // An hour ahead, so the token in the late answer is valid and cannot be ignored just for having
  // expired. Cutting to whole seconds keeps a fraction out of the text.
  const auto expiry = fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::seconds>(
                                                  std::chrono::system_clock::now() + std::chrono::hours(1)));
  broker().queue("/auth/renewaccesstoken",
                 testing::answer(200, json{{"accessToken", "eyJlateA"}, {"userId", 77}, {"expirationTime", expiry}}.dump(),
                                 {}, std::chrono::milliseconds(300)));
  make_connection();
  testing::LogCapture logs("kestrin.live");
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.detail() == CONNECT; }));
    EXPECT_EQ(c.submit_token("eyJA"), std::nullopt);
    // Signing out only now makes sure that A's login is already on its way.
    EXPECT_TRUE(co_await eventually([&] { return broker().count("/auth/renewaccesstoken") == 1; }));
    c.log_out();
    EXPECT_EQ(c.submit_token("eyJB"), std::nullopt);
    EXPECT_TRUE(co_await eventually([&] { return c.status() == "connected"; }));
    // Longer than the 300 ms delay, so the late answer would have shown its effect by the end of
    // the script.
    co_await pause_ms(400);  // A's late answer has come and gone
  });
  EXPECT_FALSE(pushed({"connected", "userId 77"}));
  EXPECT_TRUE(pushed({"connected", "userId 88"}));
  EXPECT_FALSE(std::any_of(ui.pushes.begin(), ui.pushes.end(), [](const StatePair& p) { return p.first == "rejected"; }));
  EXPECT_TRUE(logs.contains("live connection closed (signed out)"));
  // Neither eyJA nor the renewed eyJlateA is left in the file.
  EXPECT_EQ(test_support::slurp(env_path), "TRADOVATE_ACCESS_TOKEN=eyJB\n");
}

// A wait before a login is a gap in which the trader can change their mind. The connection must
// look at the credentials again when the wait ends, and must not turn to the API-key login because
// the token is gone.
TEST_F(LiveConnectionTest, SignOutWhileTheNextAttemptWaitsItsTurnSendsNothing) {
  // API-key credentials in the configuration, but the trader works with pasted tokens.
  broker().accept_login("me", "pw", 77);
  cfg.creds.username = "me";
  cfg.creds.password = "pw";
  cfg.creds.sec = "s";
  cfg.creds.access_token = "eyJexpired";
  make_connection(0.5);  // the 3 s between attempts take 1.5 s
  run([&](LiveConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return c.detail() == CONNECT; }));  // the saved token was refused
    EXPECT_EQ(c.submit_token("eyJnext"), std::nullopt);
    co_await pause_ms(5);
    // The next attempt is waiting out the 3 s since the last one began.
    EXPECT_EQ(c.status(), "waiting_token");
    // The last pause asked for is the rest of the spacing. If the first attempt was refused 0.1 s
    // after it began, about 2.9 s remain, hence more than 0 and less than the full spacing.
    const double waiting = clock->sleeps.empty() ? 0.0 : clock->sleeps.back();
    EXPECT_GT(waiting, 0.0);
    EXPECT_LT(waiting, LiveConnection::MIN_ATTEMPT_SPACING_S);
    c.log_out();
    // Four seconds on this clock, more than the spacing, so the waiting attempt would have gone
    // out by now.
    co_await pause_ms(2000);
  });
  // Neither the signed-out token nor the API-key login went out after the sign-out.
  EXPECT_EQ(broker().count("/auth/renewaccesstoken"), 1u);
  EXPECT_EQ(broker().count("/auth/accesstokenrequest"), 0u);
  EXPECT_EQ(conn->status(), "waiting_token");
  EXPECT_EQ(conn->detail(), CONNECT);
}

// The open-risk reader reads open_risk_seconds afresh each round: switched on while a position is open, it
// starts reading; switched off, it stops, with no request at all.
TEST_F(LiveConnectionTest, OpenRiskReadsFollowTheSettingAsItChanges) {
  broker().accept_token("eyJgood", 77);
  cfg.creds.access_token = "eyJgood";
  // Zero switches the reading off. The open position is in place from the start, so the setting
  // alone holds the reads back.
  cfg.open_risk_seconds = 0;
  broker().set_positions(json::array({{{"id", 301}, {"accountId", 1}, {"contractId", 4012}, {"netPos", 1},
                                       {"netPrice", 21000.0}, {"tradeDate", testing::FakeBroker::trade_date(2026, 12, 15)}}}));
  broker().set_open_pnl(1, -120);
  make_connection();
  run([&](LiveConnection&) -> asio::awaitable<void> {
    // Five polls show that the session is running and has had time to read open risk, which makes
    // the zero below meaningful.
    EXPECT_TRUE(co_await eventually([&] { return broker().count("/fill/list") >= 5; }));
    EXPECT_EQ(broker().snapshot_calls(), 0u);
    // Changed on the loop's own thread between two awaits, so the connection sees it at its next
    // round without being rebuilt.
    cfg.open_risk_seconds = 2;
    EXPECT_TRUE(co_await eventually([&] { return broker().snapshot_calls() >= 3; }));
    cfg.open_risk_seconds = 0;
    co_await pause_ms(20);  // a read under way when it was switched off ends
    const std::size_t reads = broker().snapshot_calls();
    // A hundred clock seconds, which at one read every 2 s would have been about fifty more reads.
    co_await pause_ms(100);
    EXPECT_EQ(broker().snapshot_calls(), reads);
  });
  const SessionState* s = engine.states.find(1);
  ASSERT_NE(s, nullptr);
  // The figure went from the broker through the router into the account's session, and it stays
  // there after the reading is switched off.
  EXPECT_EQ(s->open_pnl, -120.0);
}

}  // namespace
}  // namespace halvora
