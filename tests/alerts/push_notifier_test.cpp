// The push notifier against a fake ntfy server and a fake Discord webhook on 127.0.0.1 (TLS with a
// CA made for the test).

#include "alerts/push_notifier.h"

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
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/servers/fake_push.h"
#include "support/servers/test_ca.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using testing::FakeDiscord;
using testing::FakeNtfy;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Distinctive enough to search for in log lines, which is how the time-out test checks that the
// topic never leaks.
const std::string TOPIC = "trades-Zq81xk";

// Each test gets its own folder, certificates, servers and loop. The notifier does its work only
// while the test runs io_, so the state between two runs can be checked without a race on the
// client side.
class PushNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart, and the counter does the
    // same for tests within one process.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() / fmt::format("halvora-push-{}-{}", ::getpid(), counter++);
    pki_ = testing::make_test_pki(dir_);
    // OpenSSL reads it when a client loads its default paths, i.e. when the notifier starts.
    ::setenv("SSL_CERT_FILE", pki_.ca_pem.c_str(), 1);
    // The servers take the certificates made above, so they can only be built after make_test_pki.
    ntfy_ = std::make_unique<FakeNtfy>(pki_);
    discord_ = std::make_unique<FakeDiscord>(pki_);
  }
  void TearDown() override {
    // The servers go before the folder that holds their certificates.
    ntfy_.reset();
    discord_.reset();
    std::error_code ignored;
    // This overload reports through the error code and does not throw, so a failed clean-up does
    // not fail the test.
    std::filesystem::remove_all(dir_, ignored);
  }

  // The base URL points at the fake server, so a plain topic name ends up there and not at a
  // public service.
  PushOptions options(std::chrono::milliseconds deadline = PUSH_DEADLINE) const {
    return PushOptions{ntfy_->base_url(), deadline};
  }
  ojson both() const { return {{"ntfy_topic", TOPIC}, {"discord_webhook", discord_->webhook_url()}}; }

  // One alert sent to its end: the loop runs until the send's task is over.
  void push_one(PushNotifier& push, const Alert& alert) {
    push.on_alert(alert);
    // A context whose run has returned stays stopped, and without restart the next run would
    // return at once and the alert would not be sent. If on_alert started nothing, run simply
    // finds no work.
    io_.restart();
    io_.run();
  }
  void stop(PushNotifier& push) {
    // The stop is a coroutine: calling it does nothing until it is spawned and the loop runs.
    asio::co_spawn(io_, push.stop(), asio::detached);
    io_.restart();
    io_.run();
  }

  std::filesystem::path dir_;
  testing::TestPki pki_;
  std::unique_ptr<FakeNtfy> ntfy_;
  std::unique_ptr<FakeDiscord> discord_;
  asio::io_context io_;
};

TEST_F(PushNotifierTest, EachSeverityGoesOutWithItsPriorityTagsAndMark) {
  struct Case {
    std::string severity, priority, tags, mark;
  };
  // The last row is a severity that the notifier does not know. It gets the priority and tags of
  // calm but no mark, so its Discord text begins with a blank.
  const std::vector<Case> cases = {
      {"calm", "default", "warning", "🟡"},
      {"urgent", "high", "rotating_light", "🟠"},
      {"critical", "urgent", "rotating_light", "🔴"},
      {"loud", "default", "warning", ""},
  };
  LogCapture logs("kestrin.push");
  PushNotifier push(both(), options());
  ASSERT_TRUE(push.enabled());
  push.start(io_.get_executor());
  EXPECT_THAT(logs.at(spdlog::level::info), ElementsAre("push notifications on (ntfy, discord)"));
  // The same key is sent four times and four messages must arrive: the notifier does not filter
  // repeats.
  for (const auto& c : cases) push_one(push, Alert{"k", c.severity, "Daily loss limit", "v", "Down $900 — stop.", ""});

  const auto messages = ntfy_->messages();
  const auto posts = discord_->posts();
  // Stops the test here if a message is lost, because the loop below indexes both lists by case.
  ASSERT_EQ(messages.size(), cases.size());
  ASSERT_EQ(posts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].severity);
    EXPECT_EQ(messages[i].topic, TOPIC);
    EXPECT_EQ(messages[i].title, "Halvora — Daily loss limit");
    EXPECT_EQ(messages[i].priority, cases[i].priority);
    EXPECT_EQ(messages[i].tags, cases[i].tags);
    EXPECT_EQ(messages[i].message, "Down $900 — stop.");
    // Comparing the dumped text of ordered JSON also fixes the order of the keys. The empty parse
    // list tells Discord to turn nothing in the text into a mention.
    EXPECT_EQ(posts[i].dump(), ojson({{"content", cases[i].mark + " **Daily loss limit** — Down $900 — stop."},
                                      {"allowed_mentions", {{"parse", ojson::array()}}}})
                                   .dump());
  }
  // Failed pushes are logged at this level, so an empty list means that every send went through.
  EXPECT_THAT(logs.at(spdlog::level::debug), IsEmpty());
}

TEST_F(PushNotifierTest, TitlesOfAnyLengthSurviveAsEncodedWords) {
  // Each encoded-word stays within 75 characters and no character is split between two words.
  for (const std::string& rule : std::vector<std::string>{"Coach", "Revenge trade", "Überschreitung 🚨 " + std::string(60, 'x') + " é",
                                 std::string(40, 'a') + "日本語のルール違反が続いています日本語のルール違反"}) {
    SCOPED_TRACE(rule);
    const std::string title = "Halvora — " + rule;
    // The allowed set covers base64, the =? and ?= frames, the dash in the charset name and the
    // blank between words. Anything else, such as a raw byte of the dash in the title, fails.
    const std::string header = header_text(title);
    EXPECT_EQ(header.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=? -"),
              std::string::npos);
    std::size_t start = 0;
    while (start < header.size()) {
      // For the last word find returns npos, and min turns that into the header's end. The next
      // start then lies past the size and ends the loop.
      const auto end = std::min(header.find(' ', start), header.size());
      EXPECT_LE(end - start, 75u);
      start = end + 1;
    }
    // The round trip shows that no text is lost or added where two words join.
    EXPECT_EQ(testing::decode_header_words(header), title);
  }
  // Text that is already ASCII goes out unchanged and is not wrapped in an encoded word.
  EXPECT_EQ(header_text("Plain ASCII"), "Plain ASCII");
}

TEST_F(PushNotifierTest, WhereATopicGoes) {
  struct Case {
    std::string name;
    ojson push;
    std::string topic;  // what ntfy saw; empty: no ntfy post
    bool enabled;
    std::string start_line;
  };
  // The same fake server under a different last path segment. Seeing "self-hosted" as the topic
  // proves that the address was used as it stands and not appended to the base.
  const std::string self_hosted = fmt::format("https://127.0.0.1:{}/self-hosted", ntfy_->server().port());
  // What decides is the full scheme and not the first letters, so "http-trades" stays a topic. In
  // the mixed-case row substr(5) cuts "https" off and leaves "://...", to which "HTTPS" is
  // prepended.
  const std::vector<Case> cases = {
      {"a plain topic goes under the base", {{"ntfy_topic", TOPIC}}, TOPIC, true, "push notifications on (ntfy)"},
      {"blanks around it are trimmed", {{"ntfy_topic", "  " + TOPIC + "\t"}}, TOPIC, true,
       "push notifications on (ntfy)"},
      {"a topic that begins with http is still a topic", {{"ntfy_topic", "http-trades"}}, "http-trades", true,
       "push notifications on (ntfy)"},
      {"characters that mean something in an address stay in the topic", {{"ntfy_topic", "a b/c?d#e"}}, "a b/c?d#e",
       true, "push notifications on (ntfy)"},
      {"a full https address is used as typed", {{"ntfy_topic", " " + self_hosted + " "}}, "self-hosted", true,
       "push notifications on (ntfy)"},
      {"the scheme in any case", {{"ntfy_topic", "HTTPS" + self_hosted.substr(5)}}, "self-hosted", true,
       "push notifications on (ntfy)"},
      {"blanks only turn ntfy off", {{"ntfy_topic", "   "}}, "", false, ""},
      {"nothing set", ojson::object(), "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("kestrin.push");
    // The server keeps its messages across the cases, so each case compares against the count
    // before it.
    const std::size_t before = ntfy_->messages().size();
    PushNotifier push(c.push, options());
    EXPECT_EQ(push.enabled(), c.enabled);
    push.start(io_.get_executor());
    // Sent in the disabled cases as well, where it must neither reach the server nor write a log
    // line.
    push_one(push, Alert{"k", "calm", "Test", "", "hello", ""});
    const auto messages = ntfy_->messages();
    if (c.topic.empty()) {
      EXPECT_EQ(messages.size(), before);
      EXPECT_THAT(logs.lines(), IsEmpty());
    } else {
      ASSERT_EQ(messages.size(), before + 1);
      EXPECT_EQ(messages.back().topic, c.topic);
      EXPECT_THAT(logs.at(spdlog::level::info), ElementsAre(c.start_line));
    }
    // Lets the notifier finish before it is destroyed at the end of this case, as the loop is used
    // again by the next.
    stop(push);
  }
}

TEST_F(PushNotifierTest, AnAddressTheClientCannotSpeakIsNamedOnceAtStartWithoutTheAddress) {
  const std::string http_server = "http://ntfy.example.net/" + TOPIC;
  // Has no scheme at all, unlike the ntfy address, which names one that is not supported. Each
  // gets its own wording.
  const std::string not_https_hook = "discord.com/api/webhooks/1/hook-s3cret";
  LogCapture logs("kestrin.push");
  PushNotifier push({{"ntfy_topic", http_server}, {"discord_webhook", not_https_hook}}, options());
  EXPECT_FALSE(push.enabled());
  push.start(io_.get_executor());
  // Three alerts, yet only two lines in total below: the warnings come from start and are not
  // repeated per push.
  for (int i = 0; i < 3; ++i) push_one(push, Alert{"k", "urgent", "Test", "", "hello", ""});
  EXPECT_THAT(logs.at(spdlog::level::warn),
              ElementsAre("ntfy: the server named in alerts.push.ntfy_topic uses http://, which Halvora cannot send to "
                          "(https:// only) — ntfy pushes are off",
                          "discord: alerts.push.discord_webhook is not an https:// address — Discord pushes are off"));
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_THAT(ntfy_->messages(), IsEmpty());

  // With one good target the other one's warning stays, and the good one works.
  LogCapture again("kestrin.push");
  PushNotifier mixed({{"ntfy_topic", http_server}, {"discord_webhook", discord_->webhook_url()}}, options());
  mixed.start(io_.get_executor());
  push_one(mixed, Alert{"k", "urgent", "Test", "", "hello", ""});
  EXPECT_EQ(again.at(spdlog::level::warn).size(), 1u);
  EXPECT_THAT(again.at(spdlog::level::info), ElementsAre("push notifications on (discord)"));
  EXPECT_EQ(discord_->posts().size(), 1u);
  stop(mixed);
}

TEST_F(PushNotifierTest, AnNtfyTimeOutSkipsDiscordAndIsLoggedAtDebugWithoutSecrets) {
  // Far longer than the 200 ms deadline used here, so the answer cannot arrive in time.
  ntfy_->set_delay(3s);
  LogCapture logs("kestrin.push");
  LogCapture net_logs("kestrin.net");
  PushNotifier push(both(), options(200ms));
  push.start(io_.get_executor());
  push_one(push, Alert{"k", "critical", "Daily loss limit", "", "Down $1000", ""});
  // One send posts to ntfy first and to Discord after it, so a failure at ntfy ends the send
  // before Discord's turn.
  EXPECT_THAT(discord_->posts(), IsEmpty());
  EXPECT_THAT(logs.at(spdlog::level::debug),
              ElementsAre(fmt::format("push failed: 127.0.0.1:{} did not answer within 0.2s", ntfy_->server().port())));

  // A server that is not there at all: the same, one debug line and nothing else.
  int closed_port = 0;
  {
    // Port 0 makes the system pick a free port. The acceptor closes at the end of the block, so
    // nothing listens there and the connection is refused.
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  const std::string gone_hook = fmt::format("https://127.0.0.1:{}/api/webhooks/99/hook-s3cret", closed_port);
  PushNotifier gone({{"ntfy_topic", fmt::format("https://127.0.0.1:{}/{}", closed_port, TOPIC)},
                     {"discord_webhook", gone_hook}},
                    options());
  gone.start(io_.get_executor());
  push_one(gone, Alert{"k", "critical", "Daily loss limit", "", "Down $1000", ""});
  // The capture still holds the time-out line of the first notifier, so only the last line is
  // compared.
  EXPECT_EQ(logs.at(spdlog::level::debug).back(),
            fmt::format("push failed: could not reach 127.0.0.1:{}: Connection refused", closed_port));

  // Neither the topic nor the webhook's token ever reaches a log line.
  for (const auto* capture : {&logs, &net_logs}) {
    // Both the notifier's own logger and the network one are searched, since either handles the
    // full address.
    for (const auto& line : capture->lines()) {
      EXPECT_EQ(line.text.find(TOPIC), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
    }
  }
  stop(push);
  stop(gone);
}

TEST_F(PushNotifierTest, StopLetsSendsUnderWayFinishAndNothingGoesOutAfterIt) {
  PushNotifier push(both(), options());
  // Not started: nothing goes out.
  push.on_alert(Alert{"k", "urgent", "Test", "", "before start", ""});
  // An alert that comes before start is dropped and not kept for later: the server sees only one
  // message after the next firing.
  EXPECT_EQ(push.sends_in_flight(), 0u);

  push.start(io_.get_executor());
  // Keeps the send waiting for ntfy at the moment when stop begins.
  ntfy_->set_delay(300ms);
  push.on_alert(Alert{"k", "urgent", "Test", "", "under way", ""});
  stop(push);  // waits for the slow ntfy answer and the Discord post after it
  EXPECT_EQ(ntfy_->messages().size(), 1u);
  EXPECT_EQ(discord_->posts().size(), 1u);
  EXPECT_EQ(push.sends_in_flight(), 0u);

  push.on_alert(Alert{"k", "urgent", "Test", "", "after stop", ""});
  io_.restart();
  io_.run();
  EXPECT_EQ(push.sends_in_flight(), 0u);
  // Counts raw requests and not parsed messages, so even a request that was begun and given up
  // would show.
  EXPECT_EQ(ntfy_->server().requests().size(), 1u);
  EXPECT_EQ(discord_->server().requests().size(), 1u);
}

TEST_F(PushNotifierTest, ASendCancelledInAHurryIsNeverCompleted) {
  LogCapture logs("kestrin.push");
  PushNotifier push(both(), options());
  push.start(io_.get_executor());
  // Holds the answer back long enough for the cancel to hit a send that is still waiting for ntfy.
  ntfy_->set_delay(2s);
  push.on_alert(Alert{"k", "urgent", "Test", "", "cancelled", ""});
  io_.restart();
  // Let the request reach the server, then cancel it.
  for (int i = 0; i < 2000 && ntfy_->server().requests().empty(); ++i) io_.run_for(5ms);
  // The loop above ends as soon as the server has the request, or gives up after 2000 turns of 5
  // ms, about 10 s. Cancelling earlier would test a send that had not left yet.
  push.cancel_sends();
  // Runs the loop so that the cancelled send can unwind and write its log line before the checks.
  stop(push);
  EXPECT_THAT(discord_->posts(), IsEmpty());
  EXPECT_THAT(logs.at(spdlog::level::debug), ElementsAre("push failed: cancelled at shutdown"));
}

}  // namespace
}  // namespace halvora
