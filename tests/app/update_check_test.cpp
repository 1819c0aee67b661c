// The update check against a fake web server serving the version document (TLS, test CA).

#include "app/update_check.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/dispatcher.h"
#include "platform/version.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/servers/fake_push.h"
#include "support/servers/test_ca.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeUpdateServer;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Numbers = std::vector<std::uint64_t>;

TEST(VersionTuple, ReadsDotSeparatedWholeNumbersAndNothingElse) {
  struct Case {
    std::string text;
    Numbers expected;
  };
  const std::vector<Case> cases = {
      {"0.2.4", {0, 2, 4}},
      {" 0.2.4.1\n", {0, 2, 4, 1}},
      {"10", {10}},
      {"007.1", {7, 1}},
      {"", {0}},
      {"   ", {0}},
      {"beta", {0}},
      {"0.2.x", {0}},
      {"0..2", {0}},
      {"0.2.", {0}},
      {"+1.2", {0}},
      {"-1.2", {0}},
      {"1 .2", {0}},
      {"0.2.4-rc1", {0}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616", {0}},  // one past the largest: an overflow, not a wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_tuple(c.text), c.expected);
  }
  // A prefix is the smaller; numbers compare as numbers.
  EXPECT_LT(_tuple("0.2"), _tuple("0.2.0"));
  // As text "0.10.0" would sort below "0.9.9", since '1' comes before '9'; as numbers, 10 beats 9
  // in the second place.
  EXPECT_GT(_tuple("0.10.0"), _tuple("0.9.9"));
  EXPECT_GT(_tuple("0.2.4.1"), _tuple("0.2.4"));
}

// A url is passed on when it is text, has the https scheme with something after it, stays under
// MAX_DOWNLOAD_URL characters and holds no line break, tab or DEL. The other cases answer
// HOME_URL, so the notice has an address to show either way.
TEST(DownloadAddress, OnlyASafeHttpsAddressIsShown) {
  const std::string home(HOME_URL);
  const std::string ok = "https://halvora.app/download/0.2.5";
  // The prefix is 18 characters long, so 18 + (MAX_DOWNLOAD_URL - 1 - 18) gives the longest
  // address still accepted. The "at the limit" case adds one letter and falls back to home.
  const std::string longest = "https://h.example/" + std::string(MAX_DOWNLOAD_URL - 1 - 18, 'a');
  ASSERT_EQ(longest.size(), MAX_DOWNLOAD_URL - 1);
  struct Case {
    std::string name;
    json document;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https", {{"url", ok}}, ok},
      // Schemes are case-free: any spelling is https, handed on in the one form every opener knows.
      {"scheme in capitals", {{"url", "HTTPS://halvora.app/x"}}, "https://halvora.app/x"},
      {"scheme in mixed case", {{"url", "htTps://a[xtt"}}, "https://a[xtt"},
      {"absent", json::object(), home},
      {"not text", {{"url", 7}}, home},
      {"http", {{"url", "http://halvora.app/x"}}, home},
      {"javascript", {{"url", "javascript:alert(1)"}}, home},
      {"scheme only", {{"url", "https://"}}, home},
      {"just under the limit", {{"url", longest}}, longest},
      {"at the limit", {{"url", longest + "a"}}, home},
      {"a line break", {{"url", "https://halvora.app/x\nHalvora 9.9 is out"}}, home},
      {"a tab", {{"url", "https://halvora.app/\tx"}}, home},
      {"DEL", {{"url", "https://halvora.app/\x7f"}}, home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_address(c.document), c.expected);
  }
}

// Gives each test its own directory, test CA, TLS server and dispatcher, so no notice or snooze
// carries over to the next test. Alerts the dispatcher lets through land in fired_, and the
// check's wall clock is wall_, which moves when a test assigns to it.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; the counter does the same for tests
    // within one process.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() / fmt::format("halvora-update-{}-{}", ::getpid(), counter++);
    // The PKI comes first: the server is built from it, and its CA goes into SSL_CERT_FILE, where
    // OpenSSL looks for root certificates, before a check connects.
    pki_ = testing::make_test_pki(dir_);
    ::setenv("SSL_CERT_FILE", pki_.ca_pem.c_str(), 1);
    server_ = std::make_unique<FakeUpdateServer>(pki_);
    settings_.min_repeat_seconds = 0;  // so only the check itself can hold back a second notice
    dispatcher_ = std::make_unique<AlertDispatcher>(settings_, /*mute=*/true);
    dispatcher_->on_alert = [this](const Alert& alert) { fired_.push_back(alert); };
  }
  void TearDown() override {
    // The server goes before the directory that was made for its PKI.
    server_.reset();
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Needs SetUp to have run, since the url is asked of the running server. The clock lambda reads
  // wall_ at each call, so a change made after the options were handed over still counts.
  UpdateCheckOptions options() {
    UpdateCheckOptions o;
    o.url = server_->url();
    o.wall_clock = [this] {
      ++clock_reads_;
      return wall_;
    };
    o.slice = 2ms;
    return o;
  }
  // Runs one check to its end on io_, so a test can look at fired_ right afterwards.
  void check(UpdateCheck& check) { testing::run_to_end(io_, check.check_once()); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& a : fired_) out.push_back(a.message);
    return out;
  }

  std::filesystem::path dir_;
  testing::TestPki pki_;
  std::unique_ptr<FakeUpdateServer> server_;
  AlertSettings settings_;
  std::unique_ptr<AlertDispatcher> dispatcher_;
  std::vector<Alert> fired_;
  // Lets the loop test see that the loop has read wall_ again since it was changed.
  int clock_reads_ = 0;
  // A fixed start, about 57 years after the epoch, keeps the tests independent of the machine's
  // date.
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  asio::io_context io_;
};

TEST_F(UpdateCheckTest, ANewerVersionIsAnnouncedOnceAsACalmSilentCallOut) {
  // The table below spells out 0.2.4 as the running version, so a version bump stops here rather
  // than in every row.
  ASSERT_EQ(HALVORA_VERSION, "0.2.4");
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string expected;  // the message, empty when nothing fires
  };
  // The content type plays no part, and white space around the version is trimmed from the
  // message. A JSON number is taken as its text: 1 reads as {1}, which is above {0, 2, 4}.
  const std::vector<Case> cases = {
      {"same version", R"({"version": "0.2.4", "url": "https://halvora.app/d"})", "application/json", ""},
      {"older version", R"({"version": "0.2.3"})", "application/json", ""},
      {"a word", R"({"version": "latest"})", "application/json", ""},
      {"no version", R"({"url": "https://halvora.app/d"})", "application/json", ""},
      {"longer version", R"({"version": "0.2.4.1", "url": "https://halvora.app/d"})", "application/json",
       "Halvora 0.2.4.1 is out (you're on 0.2.4). Download: https://halvora.app/d"},
      {"no url", R"({"version": "0.3"})", "application/json",
       "Halvora 0.3 is out (you're on 0.2.4). Download: https://halvora.app/"},
      {"an unsafe url", R"({"version": "0.4", "url": "http://evil.example/x"})", "application/json",
       "Halvora 0.4 is out (you're on 0.2.4). Download: https://halvora.app/"},
      {"JSON under another content type", R"({"version": " 0.5 ", "url": "https://halvora.app/5"})", "text/plain",
       "Halvora 0.5 is out (you're on 0.2.4). Download: https://halvora.app/5"},
      {"a number for a version", R"({"version": 1})", "text/html", "Halvora 1 is out (you're on 0.2.4). Download: https://halvora.app/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fired_.clear();
    server_->serve(c.body, c.content_type);
    // A new check for each case, because an instance remembers what it announced: 0.5 from one row
    // would silence the 1 or 0.4 of another if it were larger.
    UpdateCheck update(*dispatcher_, options());
    check(update);
    check(update);  // the same document again in the same run
    if (c.expected.empty()) {
      EXPECT_THAT(fired_, IsEmpty());
      continue;
    }
    ASSERT_EQ(fired_.size(), 1u);
    const Alert& alert = fired_[0];
    EXPECT_EQ(alert.message, c.expected);
    EXPECT_EQ(alert.key, "update:" + *update.announced());
    EXPECT_EQ(alert.severity, "calm");
    EXPECT_EQ(alert.rule, "Update");
    EXPECT_EQ(alert.voice, "");
    EXPECT_EQ(alert.account, "");
  }
}

// What counts is the newest version announced so far, not the last one served. After 0.2.6 the
// older 0.2.5 stays silent, and the 0.2.6 that follows it is no news either: seven answers, three
// notices.
TEST_F(UpdateCheckTest, EveryNewerVersionIsAnnouncedOnceInARun) {
  UpdateCheck update(*dispatcher_, options());
  // A cache that now and then serves the older document does not bring an old notice back.
  for (const char* version : {"0.2.5", "0.2.5", "0.2.6", "0.2.6", "0.2.5", "0.2.6", "0.3"}) {
    server_->serve_json({{"version", version}});
    check(update);
  }
  std::vector<std::string> keys;
  for (const auto& alert : fired_) keys.push_back(alert.key);
  EXPECT_THAT(keys, ElementsAre("update:0.2.5", "update:0.2.6", "update:0.3"));
}

TEST_F(UpdateCheckTest, AnUpdateFoundDuringASnoozeIsDroppedAndNotAnnouncedAgain) {
  server_->serve_json({{"version", "0.3.0"}});
  UpdateCheck update(*dispatcher_, options());
  dispatcher_->snooze(15);
  check(update);
  EXPECT_THAT(fired_, IsEmpty());
  // The version is remembered although the dispatcher dropped the alert, which is why the check
  // after unsnooze() stays silent too.
  EXPECT_EQ(update.announced(), "0.3.0");
  dispatcher_->unsnooze();
  check(update);
  EXPECT_THAT(fired_, IsEmpty());
}

TEST_F(UpdateCheckTest, FailuresAreOneDebugLineAndNothingElse) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string logged;  // the start of the debug line's reason
  };
  // Where a row has a version it is 9.9, which would be announced if the failure were missed. In
  // "too long" the padding alone is UPDATE_MAX_BODY characters, so the whole document is over the
  // limit.
  const std::vector<Case> cases = {
      {"not JSON", "<html>hello</html>", 200, "update check skipped: [json.exception.parse_error"},
      {"not an object", R"(["0.9"])", 200, "update check skipped: the update document is not a JSON object"},
      {"an error status", R"({"version": "9.9"})", 503,
       "update check skipped: the update document answered with status 503"},
      {"too long", "{\"version\": \"9.9\", \"pad\": \"" + std::string(UPDATE_MAX_BODY, 'x') + "\"}", 200,
       fmt::format("update check skipped: answer from 127.0.0.1:{} is too large", server_->server().port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so lines() holds the lines of this one check.
    LogCapture logs("kestrin.version");
    server_->serve(c.body, "application/json", c.status);
    UpdateCheck update(*dispatcher_, options());
    check(update);
    EXPECT_THAT(fired_, IsEmpty());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_THAT(lines[0].text, ::testing::StartsWith(c.logged));
  }

  // A server that never answers: the limit ends the check.
  LogCapture logs("kestrin.version");
  // The reply would be a valid newer version after 3 s. The 100 ms deadline below ends the check
  // long before, and the log line gives that limit as 0.1s.
  server_->server().set_handler([](const testing::TestRequest&) {
    testing::TestReply slow = testing::TestReply::json({{"version", "9.9"}});
    slow.delay = 3s;
    return slow;
  });
  UpdateCheckOptions quick = options();
  quick.deadline = 100ms;
  UpdateCheck update(*dispatcher_, quick);
  check(update);
  EXPECT_THAT(fired_, IsEmpty());
  EXPECT_THAT(logs.at(spdlog::level::debug),
              ElementsAre(fmt::format("update check skipped: 127.0.0.1:{} did not answer within 0.1s",
                                      server_->server().port())));
}

TEST_F(UpdateCheckTest, TheLoopChecksAtOnceThenWhenTheWallClockHasMovedTwelveHours) {
  server_->serve_json({{"version", "0.1.0"}});
  UpdateCheck update(*dispatcher_, options());
  // The loop lives on io_ and advances while the test runs io_, so wall_ can be changed between
  // runs without a lock.
  update.start(io_.get_executor());
  // Waits at most about 4000 * 5 ms = 20 s and then returns done() once more, so a loop that hangs
  // fails the expectation instead of blocking the test.
  auto run_until = [&](auto done) {
    for (int i = 0; i < 4000 && !done(); ++i) io_.run_for(5ms);
    return done();
  };
  // Each step waits until the check is over, so the loop has measured its next due time.
  EXPECT_TRUE(run_until([&] { return update.checks_done() == 1; }));
  // Steady time goes by, the wall clock stands: no second check.
  io_.run_for(50ms);
  EXPECT_EQ(server_->fetches(), 1u);
  // Eleven hours later on the wall clock: still none.
  wall_ += 11h;
  io_.run_for(50ms);
  EXPECT_EQ(server_->fetches(), 1u);
  // The machine slept through the rest: the wall clock moved, the steady one hardly did.
  wall_ += 1h;
  // 11 h + 1 h is exactly the interval, so a check is due at twelve hours, not just after.
  EXPECT_TRUE(run_until([&] { return update.checks_done() == 2; }));
  // A wall clock set far back waits one interval, not the whole gap.
  wall_ -= 24h * 30;
  // The loop must read the clock while it is set back, so that it measures a new due time from
  // there. If wall_ jumped forward at once, the loop would miss the low value and the 12 h below
  // would not prove anything.
  const int reads = clock_reads_;
  EXPECT_TRUE(run_until([&] { return clock_reads_ > reads; }));
  wall_ += 12h;
  EXPECT_TRUE(run_until([&] { return update.checks_done() == 3; }));

  bool stopped = false;
  asio::co_spawn(io_, update.stop(), [&](std::exception_ptr) { stopped = true; });
  EXPECT_TRUE(run_until([&] { return stopped; }));
  // Two whole intervals pass after stop(); the count staying at 3 shows that the loop has ended.
  wall_ += 24h;
  io_.run_for(50ms);
  EXPECT_EQ(server_->fetches(), 3u);
}

TEST(UpdateUrl, TheTestAidReplacesTheAddressOnlyWhenSet) {
  const char* old = std::getenv("HALVORA_UPDATE_URL");
  // The text is copied because the pointer from getenv may no longer be valid once the variable is
  // changed.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("HALVORA_UPDATE_URL");
  EXPECT_EQ(UpdateCheckOptions().url, UPDATE_URL);
  ::setenv("HALVORA_UPDATE_URL", "", 1);
  // An empty variable counts as not set.
  EXPECT_EQ(UpdateCheckOptions().url, UPDATE_URL);
  ::setenv("HALVORA_UPDATE_URL", "https://127.0.0.1:8443/version.json", 1);
  EXPECT_EQ(UpdateCheckOptions().url, "https://127.0.0.1:8443/version.json");
  // The environment belongs to the whole process, so later tests need the old state back, and
  // unset is not the same as empty. The checks above are EXPECTs, so a failed one still gets here.
  if (saved) {
    ::setenv("HALVORA_UPDATE_URL", saved->c_str(), 1);
  } else {
    ::unsetenv("HALVORA_UPDATE_URL");
  }
}

}  // namespace
}  // namespace halvora
