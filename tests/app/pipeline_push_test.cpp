// The pipeline's alert hook reaches the push targets exactly for the alerts the dispatcher lets
// through, muted or not; and the real binary pushes a replayed day's call-outs end to end.

#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "alerts/push_notifier.h"
#include "app/child_process.h"
#include "app/pipeline.h"
#include "support/servers/fake_push.h"
#include "support/servers/test_ca.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FakeDiscord;
using testing::FakeNtfy;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PipelinePush : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::make_test_pki(dir_.path());
    ::setenv("SSL_CERT_FILE", pki_.ca_pem.c_str(), 1);
    ntfy_ = std::make_unique<FakeNtfy>(pki_);
    discord_ = std::make_unique<FakeDiscord>(pki_);
  }

  std::string topic_url() const { return ntfy_->base_url() + "/pipeline-topic"; }

  std::vector<std::string> pushed() const {
    std::vector<std::string> out;
    for (const auto& m : ntfy_->messages()) out.push_back(m.message);
    return out;
  }

  test_support::TempDir dir_;
  testing::TestPki pki_;
  std::unique_ptr<FakeNtfy> ntfy_;
  std::unique_ptr<FakeDiscord> discord_;
};

TEST_F(PipelinePush, OnlyAlertsTheDispatcherLetsThroughArePushedMutedOrNot) {
  Config cfg;
  cfg.alerts.push = {{"ntfy_topic", topic_url()}};
  asio::io_context io;
  Pipeline p = build_pipeline(cfg, /*mute=*/true, "replay", std::nullopt);
  ASSERT_EQ(p.dispatcher->push_notifier, p.push.get());
  p.push->start(io.get_executor());
  auto fire = [&](const Alert& alert) {
    p.dispatcher->fire(alert);
    io.restart();
    io.run();
  };
  fire(Alert{"revenge@1", "urgent", "Revenge trade", "", "first", ""});
  fire(Alert{"revenge@1", "urgent", "Revenge trade", "", "a repeat inside the window", ""});
  p.dispatcher->snooze(15);
  fire(Alert{"overtrading@1", "urgent", "Overtrading", "", "held back by the snooze", ""});
  fire(Alert{"daily_loss:100@1", "critical", "Daily loss limit", "", "critical passes the snooze", ""});
  EXPECT_THAT(pushed(), ElementsAre("first", "critical passes the snooze"));
}

TEST_F(PipelinePush, TheHookIsSetOnlyWhenSomethingListens) {
  Config cfg;
  Pipeline off = build_pipeline(cfg, false, "replay", std::nullopt);
  EXPECT_FALSE(off.push->enabled());
  EXPECT_FALSE(static_cast<bool>(off.dispatcher->on_alert));

  cfg.alerts.push = {{"discord_webhook", discord_->webhook_url()}};
  Pipeline on = build_pipeline(cfg, false, "replay", std::nullopt);
  EXPECT_TRUE(on.push->enabled());
  EXPECT_TRUE(static_cast<bool>(on.dispatcher->on_alert));
}

// ---- the real binary ----

struct CallOut {
  std::string rule, severity, message;
  bool operator<(const CallOut& o) const {
    return std::tie(rule, severity, message) < std::tie(o.rule, o.severity, o.message);
  }
  bool operator==(const CallOut&) const = default;
};

// "HH:MM:SS WARNING 🟠 ALERT [Rule/severity] message" lines, in the order they were logged.
std::vector<CallOut> call_outs(const std::string& log) {
  std::vector<CallOut> out;
  std::size_t at = 0;
  while ((at = log.find(" ALERT [", at)) != std::string::npos) {
    const auto line_end = std::min(log.find('\n', at), log.size());
    const auto close = log.find("] ", at);
    const std::string inside = log.substr(at + 8, close - at - 8);
    const auto slash = inside.rfind('/');
    out.push_back({inside.substr(0, slash), inside.substr(slash + 1), log.substr(close + 2, line_end - close - 2)});
    at = line_end;
  }
  return out;
}

TEST_F(PipelinePush, IntegrationReplayedCallOutsReachNtfyAndDiscord) {
  const fs::path source = HALVORA_SOURCE_DIR;
  std::string config = test_support::slurp(source / "resources/config.yaml");
  const std::string hook = discord_->webhook_url("77", "e2e-hook-token");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"ntfy_topic: \"\"", "ntfy_topic: \"" + topic_url() + "\""},
                                 {"discord_webhook: \"\"", "discord_webhook: \"" + hook + "\""}}) {
    const auto at = config.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    config.replace(at, from.size(), to);
  }
  test_support::write_text(dir_ / "config.yaml", config);

  auto r = test_support::run_child(HALVORA_BINARY,
                                   {"--config", (dir_ / "config.yaml").string(), "--replay",
                                    (source / "resources/demo_day.json").string(), "--no-ui", "--mute", "--speed",
                                    "1e9"},
                                   {{"SSL_CERT_FILE", pki_.ca_pem.string()}}, dir_.path());
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("push notifications on (ntfy, discord)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pipeline-topic"), std::string::npos);
  EXPECT_EQ(r.err.find("e2e-hook-token"), std::string::npos);

  // The run ends only after its pushes under way have finished, so every call-out is there. Sends
  // of different alerts run side by side and may overtake each other, so they are matched as a set.
  std::vector<CallOut> expected = call_outs(r.err);
  ASSERT_GE(expected.size(), 5u) << r.err;
  std::vector<CallOut> at_ntfy;
  for (const auto& m : ntfy_->messages()) {
    EXPECT_EQ(m.topic, "pipeline-topic");
    ASSERT_TRUE(m.title.starts_with("Halvora — ")) << m.title;
    const std::string severity = m.priority == "urgent" ? "critical" : m.priority == "high" ? "urgent" : "calm";
    at_ntfy.push_back({m.title.substr(std::string("Halvora — ").size()), severity, m.message});
  }
  std::vector<CallOut> at_discord;
  for (const auto& post : discord_->posts()) {
    const std::string content = post["content"];
    const auto rule_start = content.find("**") + 2;
    const auto rule_end = content.find("** — ", rule_start);
    const std::string mark = content.substr(0, rule_start - 3);
    const std::string severity = mark == "🔴" ? "critical" : mark == "🟠" ? "urgent" : "calm";
    at_discord.push_back(
        {content.substr(rule_start, rule_end - rule_start), severity, content.substr(rule_end + 7)});
    EXPECT_EQ(post["allowed_mentions"], nlohmann::ordered_json({{"parse", nlohmann::ordered_json::array()}}));
  }
  std::sort(expected.begin(), expected.end());
  std::sort(at_ntfy.begin(), at_ntfy.end());
  std::sort(at_discord.begin(), at_discord.end());
  EXPECT_EQ(at_ntfy, expected);
  EXPECT_EQ(at_discord, expected);
}

}  // namespace
}  // namespace halvora
