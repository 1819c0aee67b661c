// The real binary with the AI coach on, replaying a short day against the fake Messages API: the
// nudges reach the dashboard's feed in order with the rule call-outs; without a usable key the
// program says why and runs on the rules alone.

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/child_process.h"
#include "dashboard/server_test_client.h"
#include "support/servers/fake_messages.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::Child;
using test_support::TempDir;
using test_support::write_text;
using testing::FakeMessagesApi;

const fs::path BINARY = HALVORA_BINARY;
const std::string KEY = "sk-ant-e2e-9876543210";

const std::string CONFIG = R"(environment: demo
timezone: "America/New_York"
rules:
  daily_loss_limit: 500
  max_trades_per_day: 8
  max_consecutive_losses: 3
  cooldown_minutes: 15
  revenge_window_seconds: 180
  max_contracts: 4
session_windows:
  - name: "NY open"
    days: [Mon, Tue, Wed, Thu, Fri]
    start: "09:30"
    end: "11:30"
instruments:
  NQ:
    multiplier: 20
alerts:
  voice: false
  notifications: false
  min_repeat_seconds: 0
ai:
  enabled: true
  min_seconds_between: 0
coach:
  tone: firm
)";

std::string fill_frame(double delay, int id, const char* action, double price, const char* time) {
  return fmt::format(
      R"({{"delay": {}, "frame": {{"e": "props", "d": {{"entityType": "fill", "eventType": "Created", "entity": )"
      R"({{"id": {}, "accountId": 1, "contractId": 10, "timestamp": "2026-12-15T{}Z", "action": "{}", "qty": 1, )"
      R"("price": {}}}}}}}}})",
      delay, id, time, action, price);
}

// A losing round trip (the first loss of the day: no rule broken, worth a look), then three seconds later
// a re-entry inside the revenge window (a call-out, and a second look).
std::string fixture() {
  return "[\n"
         R"({"frame": {"e": "props", "d": {"entityType": "account", "entity": {"id": 1, "name": "Eval A"}}}},)"
         "\n"
         R"({"frame": {"e": "props", "d": {"entityType": "contract", "entity": {"id": 10, "name": "NQZ6"}}}},)"
         "\n" +
         fill_frame(0, 101, "Buy", 21000, "14:40:00") + ",\n" + fill_frame(0, 102, "Sell", 20990, "14:42:00") +
         ",\n" + fill_frame(3, 103, "Buy", 20995, "14:43:00") + "\n]\n";
}

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CoachIntegration, NudgesReachTheFeedInOrderWithTheCallOuts) {
  TempDir dir;
  const auto pki = testing::make_test_pki(dir / "pki");
  FakeMessagesApi fake(pki, KEY);
  fake.queue(FakeMessagesApi::nudge(true, "calm", "One loss. Breathe before the next one.", "One loss — breathe."));
  fake.queue(FakeMessagesApi::nudge(true, "urgent", "That is revenge. Hands off.", "Revenge entry — hands off."));
  write_text(dir / "conf/config.yaml", CONFIG);
  write_text(dir / "day.json", fixture());
  const int port = free_port();

  Child child(BINARY,
              {"--config", (dir / "conf/config.yaml").string(), "--replay", (dir / "day.json").string(), "--mute",
               "--ui-port", std::to_string(port)},
              {{"HOME", (dir / "home").string()},
               {"XDG_CONFIG_HOME", ""},
               {"HALVORA_BROKER_HOST", "127.0.0.1:9"},
               {"ANTHROPIC_API_KEY", KEY},
               {"HALVORA_AI_HOST", fake.host()},
               {"SSL_CERT_FILE", pki.ca_pem.string()}},
              dir.path());
  ASSERT_TRUE(child.wait_until([&] { return contains(child.err_so_far(), "ALERT [Coach/urgent]"); }))
      << child.err_so_far();

  nlohmann::json state;
  testing::run_on_loop([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await testing::WsClient::connect(port);
    state = nlohmann::json::parse(co_await client->read());
  });
  std::vector<std::string> feed;  // oldest first
  for (const auto& alert : state["alerts"]) {
    feed.insert(feed.begin(), alert["rule"].get<std::string>() + ": " + alert["message"].get<std::string>());
  }
  ASSERT_EQ(feed.size(), 3u) << state["alerts"].dump(2);
  EXPECT_EQ(feed[0], "Coach: One loss — breathe.");
  EXPECT_TRUE(feed[1].starts_with("Revenge trade: ")) << feed[1];
  EXPECT_EQ(feed[2], "Coach: Revenge entry — hands off.");
  EXPECT_EQ(state["alerts"][0]["account"], "Eval A");

  ::kill(child.pid(), SIGINT);
  const auto r = child.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "WARNING HALVORA_AI_HOST is set — AI coach requests go to " + fake.host())) << r.err;
  EXPECT_TRUE(contains(r.err, "INFO    AI coach active (model=claude-haiku-4-5)")) << r.err;
  EXPECT_FALSE(contains(r.err, KEY)) << "the key is never logged";

  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  const auto contexts = fake.contexts();
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[0]["account"], "Eval A");
  EXPECT_EQ(contexts[0]["local_time"], "Tue 9:42 AM");
  EXPECT_EQ(contexts[0]["session_window"], "NY open");
  EXPECT_EQ(contexts[0]["day_pnl"], -200);
  EXPECT_EQ(contexts[0]["consecutive_losses"], 1);
  EXPECT_TRUE(contexts[0]["deterministic_alerts_just_fired"].empty());
  EXPECT_EQ(contexts[1]["deterministic_alerts_just_fired"][0]["rule"], "Revenge trade");
  EXPECT_EQ(contexts[1]["recent_fills"].size(), 3u);
  EXPECT_TRUE(contains(fake.system_prompts()[0], "Tone: firm and professional."));
}

TEST(CoachIntegration, WithoutAUsableKeyTheRulesRunAlone) {
  struct Case {
    std::string name, key, line;
  } cases[] = {
      {"no key", "", "WARNING AI coach enabled but ANTHROPIC_API_KEY is not set — running deterministic-only"},
      {"key with a control character", "sk-ant-e2e\x1b[2J",
       "WARNING AI coach enabled but ANTHROPIC_API_KEY contains a control character, so it cannot be sent — running "
       "deterministic-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "conf/config.yaml", CONFIG);
    write_text(dir / "day.json", fixture());
    const auto r = test_support::run_child(
        BINARY, {"--config", (dir / "conf/config.yaml").string(), "--replay", (dir / "day.json").string(), "--mute",
                 "--no-ui", "--speed", "1e9"},
        {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", ""}, {"ANTHROPIC_API_KEY", c.key},
         {"HALVORA_AI_HOST", ""}},
        dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, c.line)) << r.err;
    EXPECT_FALSE(contains(r.err, "AI coach active")) << r.err;
    EXPECT_TRUE(contains(r.err, "ALERT [Revenge trade/urgent]")) << "the rules still call out";
    EXPECT_FALSE(contains(r.err, "sk-ant-e2e")) << r.err;
  }
}

}  // namespace
}  // namespace halvora
