// The real binary plays fixtures end to end: the bundled demo day breaks every rule, a bad fixture
// ends the run with one line.

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/child_process.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using test_support::run_child;
using test_support::TempDir;
using test_support::write_text;

const fs::path BINARY = HALVORA_BINARY;
const fs::path SOURCE = HALVORA_SOURCE_DIR;

TEST(ReplayIntegration, DemoDayCallsOutEveryRule) {
  TempDir dir;
  auto r = run_child(BINARY,
                     {"--config", (SOURCE / "resources/config.yaml").string(), "--replay",
                      (SOURCE / "resources/demo_day.json").string(), "--no-ui", "--mute", "--speed", "1e9"},
                     {}, dir.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Every rule shows up, alone or named inside a merged call-out.
  for (const char* rule : {"Out of session", "Revenge trade", "Cooldown violation", "Overtrading", "Cooldown",
                           "Daily loss limit", "Budget", "Oversize"}) {
    std::string lower;
    for (const char* c = rule; *c; ++c) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    const bool alone = r.err.find(std::string("ALERT [") + rule + "/") != std::string::npos;
    const bool merged = r.err.find(lower + ",") != std::string::npos || r.err.find(", " + lower + ".") != std::string::npos;
    EXPECT_TRUE(alone || merged) << rule;
  }
  for (const char* level : {"70% of your budget", "92% of your limit", "That's your limit"}) {
    EXPECT_NE(r.err.find(level), std::string::npos) << level;
  }
  // The afternoon's open-loss scene: the broker's limits named, the open loss called at 70 and 90 % while
  // the position is held, and the break only once it is closed.
  for (const char* line :
       {"broker limits for APEX-50K-EVAL-0192: daily auto-liquidation $1000 · trailing drawdown $2500 (EOD)",
        "ALERT [Open loss/calm] [APEX-50K-EVAL-0192] Open loss −$1215 on NQZ6. If you close here you're at 72 % "
        "of your daily limit.",
        "ALERT [Open loss/urgent] [APEX-50K-EVAL-0192] Open loss −$1330 on NQZ6. If you close here you're at 95 % "
        "of your daily limit with $22 left.",
        "ALERT [Daily loss limit/calm] [APEX-50K-EVAL-0192] Down $430 — 86% of your budget gone."}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  }
  EXPECT_LT(r.err.find("Open loss −$1330"), r.err.find("Down $430")) << "open first, realized after";
  EXPECT_NE(r.err.find("replay complete — 2 account(s)"), std::string::npos);
  EXPECT_TRUE(test_support::non_log_lines(r.err).empty()) << r.err;
}

// A recorded day with the broker's figures: the open-loss ladder (70 calm, 90 urgent, 100 critical,
// each once per position and again after flat) and the broker's proximity call-outs play as they would
// live; an unreadable figure is warned about once and the replay goes on.
TEST(ReplayIntegration, RecordedOpenRiskPlaysTheSameCallOuts) {
  TempDir dir;
  write_text(dir / "config.yaml",
             "environment: demo\ntimezone: \"America/New_York\"\n"
             "rules:\n  daily_loss_limit: 1000\n  max_trades_per_day: 9\n  max_consecutive_losses: 3\n"
             "  cooldown_minutes: 15\n  revenge_window_seconds: 180\n  max_contracts: 5\n"
             "session_windows:\n  - name: RTH\n    days: [Mon, Tue, Wed, Thu, Fri]\n    start: \"09:30\"\n"
             "    end: \"16:00\"\n"
             "instruments:\n  NQ:\n    multiplier: 20\n"
             "alerts:\n  min_repeat_seconds: 0\n"
             "coach:\n  tone: blunt\n");
  const auto props = [](const std::string& type, nlohmann::json entity) {
    return nlohmann::json{{"frame", {{"e", "props"}, {"d", {{"entityType", type}, {"entity", std::move(entity)}}}}}};
  };
  const auto at = [](const char* hhmmss) { return std::string("2026-12-15T") + hhmmss + "Z"; };
  const auto fill = [&](int id, const char* when, const char* action, double price) {
    return props("fill", {{"id", id}, {"accountId", 1}, {"contractId", 7}, {"timestamp", at(when)},
                          {"action", action}, {"qty", 1}, {"price", price}});
  };
  const auto read = [&](const char* when, nlohmann::json open_pnl) {
    nlohmann::json e{{"accountId", 1}, {"openPnL", std::move(open_pnl)}, {"netLiq", 49000}};
    if (when != nullptr) e["timestamp"] = at(when);
    return props("cashBalanceSnapshot", e);
  };
  const nlohmann::json frames = nlohmann::json::array({
      props("account", {{"id", 1}, {"name", "Eval A"}}),
      props("contract", {{"id", 7}, {"name", "NQZ6"}}),
      props("userAccountAutoLiq", {{"id", 1}, {"dailyLossAutoLiq", 1500}, {"trailingMaxDrawdown", nullptr}}),
      fill(1, "14:31:00", "Buy", 21000),
      read("14:31:30", -500),
      read("14:32:00", -700),    // 70 %
      read("14:32:30", -710),
      read("14:33:00", -920),    // 92 %
      read("14:33:30", -1000),   // 100 %
      read("14:34:00", -1150),   // $350 from the broker's $1500
      read("14:34:30", "n/a"),   // unreadable: unknown, warned once
      read("14:35:00", true),
      fill(2, "14:40:00", "Sell", 21000),  // back at the entry, then flat: the ladder re-arms
      read(nullptr, -800),                 // read while flat, with no time of its own
      fill(3, "14:50:00", "Buy", 21010),
      read("14:52:00", -720),    // 72 %: called again for the new position
      read("14:55:00", -1400),   // past the limit, and $100 from the broker's
      fill(4, "14:56:00", "Sell", 20940),  // -$1400 realized: the break
  });
  write_text(dir / "day.json", frames.dump());
  auto r = run_child(BINARY,
                     {"--config", (dir / "config.yaml").string(), "--replay", (dir / "day.json").string(), "--no-ui",
                      "--mute", "--speed", "1e9"},
                     {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", ""}}, dir.path());
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> alerts;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (auto a = line.find("ALERT ["); a != std::string::npos) alerts.push_back(line.substr(a));
  }
  const std::vector<std::string> expected = {
      "ALERT [Open loss/calm] Open loss −$700 on NQZ6. If you close here you're at 70 % of your daily limit. Your "
      "stop decides the day.",
      "ALERT [Open loss/urgent] Open loss −$920 on NQZ6. If you close here you're at 92 % of your daily limit with "
      "$80 left. Don't move that stop.",
      "ALERT [Open loss/critical] Open loss −$1000 on NQZ6. If you close here you're at 100 % — past your daily "
      "limit. This trade is the day. Get flat.",
      "ALERT [Broker auto-liquidation/urgent] You're $350 from the broker's auto-liquidation (−$1500 today, "
      "realized plus open). It won't warn you — it will close you out.",
      "ALERT [Open loss/calm] Open loss −$720 on NQZ6. If you close here you're at 72 % of your daily limit. Your "
      "stop decides the day.",
      "ALERT [Open loss/critical] Open loss −$1400 on NQZ6. If you close here you're at 140 % — past your daily "
      "limit. This trade is the day. Get flat.",
      "ALERT [Broker auto-liquidation/urgent] You're $100 from the broker's auto-liquidation (−$1500 today, "
      "realized plus open). It won't warn you — it will close you out.",
      "ALERT [Daily loss limit/critical] Down $1400. That's your limit — the one you set. Shut it down. Today is "
      "over. There's nothing left to prove.",
  };
  EXPECT_EQ(alerts, expected) << r.err;

  const std::string warned =
      "the broker's cash-balance snapshot for account 1 has unreadable openPnL — counted as unknown";
  const auto first = r.err.find(warned);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warned, first + 1), std::string::npos) << "warned once";
  EXPECT_NE(r.err.find("broker limits for Eval A: daily auto-liquidation $1500 · trailing drawdown none"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("new trading day"), std::string::npos) << "a read without a time moved the day: " << r.err;
  EXPECT_NE(r.err.find("replay complete — 1 account(s), day PnL $-1400, trades 2"), std::string::npos) << r.err;
  EXPECT_TRUE(test_support::non_log_lines(r.err).empty()) << r.err;
}

TEST(ReplayIntegration, BadFixtureEndsWithOneLineNamingTheFault) {
  struct Case {
    const char* name;
    std::string fixture;
    std::string expected;  // after the fixture's path
    bool before_play;      // refused by the whole-fixture check, before "replaying ..."
  } cases[] = {
      {"a fill without its figures", R"([{"frame": {"e": "props", "d": {"entityType": "fill", "entity": {"id": 1}}}}])",
       ": frame 0: ", false},
      // The JSON library reads no number past a double; the fast check must not let it through.
      {"a figure past the range of a double",
       R"([{"frame": {"e": "clock"}}, {"frame": {"e": "props", "d": {"entityType": "cashBalanceSnapshot",
          "entity": {"accountId": 1, "openPnL": 3E9990}}}}])",
       ": not valid JSON (byte ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "config.yaml", "environment: demo\n");
    write_text(dir / "bad.json", c.fixture);
    auto r = run_child(BINARY,
                       {"--config", (dir / "config.yaml").string(), "--replay", (dir / "bad.json").string(), "--no-ui",
                        "--mute"},
                       {}, dir.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    auto lines = test_support::non_log_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find((dir / "bad.json").string() + c.expected), std::string::npos) << lines[0];
    EXPECT_EQ(r.err.find("replaying") == std::string::npos, c.before_play) << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos);
  }
}

}  // namespace
}  // namespace halvora
