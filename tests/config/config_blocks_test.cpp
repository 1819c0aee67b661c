#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_blocks.h"
#include "config/config_edit.h"
#include "config/config_fixtures.h"
#include "platform/files.h"

namespace halvora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

SessionWindow window(std::string name, std::set<int> days, TimeOfDay start, TimeOfDay end,
                     std::optional<std::string> zone = std::nullopt) {
  SessionWindow w;
  w.name = std::move(name);
  w.days = std::move(days);
  w.start = start;
  w.end = end;
  if (zone) w.tz = find_zone(*zone);
  return w;
}

TEST(Blocks, Windows) {
  EXPECT_EQ(windows_block({}), "session_windows: []\n");
  EXPECT_EQ(windows_block({window("NY open", {0, 1, 2, 3, 4}, {9, 30}, {11, 30}),
                           window("NY #2", {6, 0}, {9, 0}, {16, 5}, "Europe/London")}),
            "session_windows:\n"
            "  - name: NY open\n"
            "    days: [Mon, Tue, Wed, Thu, Fri]\n"
            "    start: \"09:30\"\n"
            "    end: \"11:30\"\n"
            "  - name: \"NY #2\"\n"
            "    timezone: Europe/London\n"
            "    days: [Mon, Sun]\n"
            "    start: \"09:00\"\n"
            "    end: \"16:05\"\n");
}

TEST(Blocks, InstrumentsLineUpAfterTheLongestSymbol) {
  EXPECT_EQ(instruments_block({{"NQ", 20}, {"MNQ", 2}, {"MYM", 0.5}}),
            "instruments:\n"
            "  NQ:  { multiplier: 20 }\n"
            "  MNQ: { multiplier: 2 }\n"
            "  MYM: { multiplier: 0.5 }\n");
  // A symbol that must be quoted is measured as written.
  EXPECT_EQ(instruments_block({{"ES", 50}, {"A: B", 1}}),
            "instruments:\n"
            "  ES:     { multiplier: 50 }\n"
            "  \"A: B\": { multiplier: 1 }\n");
}

TEST(Blocks, RiskRows) {
  EXPECT_EQ(accounts_block({}), "accounts: []\n");
  EXPECT_EQ(accounts_block({{"50K", 50000, 2500, true, 3000}, {"the \"A\" team", 100000, 3000.5, false, 0}}),
            "accounts:\n"
            "  - match: \"50K\"\n"
            "    start_balance: 50000\n"
            "    max_drawdown: 2500\n"
            "    trailing: true\n"
            "    profit_target: 3000\n"
            "  - match: \"the \\\"A\\\" team\"\n"
            "    start_balance: 100000\n"
            "    max_drawdown: 3000.5\n"
            "    trailing: false\n"
            "    profit_target: 0\n");
}

TEST(BlockReplacement, SwapsTheSectionAndKeepsWhatSurroundsIt) {
  const std::string text =
      "rules:\n"
      "  max_contracts: 4\n"
      "\n"
      "# Dollars per point\n"
      "instruments:\n"
      "  NQ:\n"
      "    multiplier: 20\n"
      "  # between two old instruments: goes with the section\n"
      "  ES:\n"
      "    multiplier: 50\n"
      "# below the last instrument: stays\n"
      "\n"
      "coach:\n"
      "  tone: blunt\n";
  EXPECT_EQ(replace_block_text(text, "instruments", instruments_block({{"MNQ", 2}})),
            "rules:\n"
            "  max_contracts: 4\n"
            "\n"
            "# Dollars per point\n"
            "instruments:\n"
            "  MNQ: { multiplier: 2 }\n"
            "# below the last instrument: stays\n"
            "\n"
            "coach:\n"
            "  tone: blunt\n");
}

TEST(BlockReplacement, AppendsAMissingSection) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"ended file", "coach:\n  tone: firm\n", "coach:\n  tone: firm\n\naccounts: []\n"},
      {"blank last line", "coach:\n  tone: firm\n\n", "coach:\n  tone: firm\n\naccounts: []\n"},
      {"last line without its end", "coach:\n  tone: firm", "coach:\n  tone: firm\n\naccounts: []\n"},
      // Unended white space would otherwise indent the new key into the section above.
      {"unended white space", "coach:\n  tone: firm\n   ", "coach:\n  tone: firm\n   \naccounts: []\n"},
      {"empty file", "", "accounts: []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_block_text(c.text, "accounts", accounts_block({})), c.expected);
  }
}

TEST(BlockReplacement, RefusesAResultThatWouldNotHoldTheBlock) {
  // Old items in column 0 under their key end the body at the key line and stay after the new block.
  const std::string text = "session_windows:\n- name: a\n  days: [Mon]\n  start: \"09:00\"\n  end: \"10:00\"\n";
  EXPECT_THROW(replace_block_text(text, "session_windows", windows_block({})), std::runtime_error);
  EXPECT_THROW(replace_block_text(text, "session_windows", windows_block({window("b", {0}, {9, 0}, {10, 0})})),
               std::runtime_error);
}

TEST(BlockReplacement, FileFailuresReturnFalseAndLog) {
  TempDir dir;
  Config cfg;
  EXPECT_FALSE(replace_yaml_block(cfg, "accounts", accounts_block({})));
  LogCapture log("kestrin.ui");
  cfg.source_path = dir.path() / "config.yaml";
  EXPECT_FALSE(replace_yaml_block(cfg, "accounts", accounts_block({})));
  EXPECT_THAT(dir.names(), IsEmpty());
  const std::string before = "session_windows:\n- name: a\n  days: [Mon]\n  start: \"9:00\"\n  end: \"10:00\"\n";
  dir.write("config.yaml", before);
  EXPECT_FALSE(replace_yaml_block(cfg, "session_windows", windows_block({})));
  EXPECT_EQ(read_file(*cfg.source_path), before);
  ASSERT_EQ(log.warnings().size(), 2u);
  EXPECT_THAT(log.warnings()[0], ::testing::StartsWith("could not persist accounts block: "));
  EXPECT_THAT(log.warnings()[1], ::testing::StartsWith("could not persist session_windows block: "));
}

TEST(OverrideFile, WrittenWholeBesideTheConfig) {
  TempDir dir;
  Config cfg;
  cfg.account_rule_overrides = {{"50K", {{"cooldown_minutes", 20}}}, {"Acct \"B\"", {{"daily_loss_limit", 812.5}}}};
  EXPECT_FALSE(persist_overrides(cfg));
  cfg.source_path = dir.path() / "config.yaml";
  EXPECT_TRUE(persist_overrides(cfg));
  EXPECT_EQ(read_file(dir.path() / "account_rules.json"),
            "{\n  \"50K\": {\n    \"cooldown_minutes\": 20\n  },\n  \"Acct \\\"B\\\"\": {\n"
            "    \"daily_loss_limit\": 812.5\n  }\n}\n");
}

// Members the program does not read stay through a save; an override removed takes its own with it.
TEST(OverrideFile, KeepsTheMembersWrittenByHand) {
  TempDir dir;
  const auto file = dir.write("account_rules.json", R"({
  "_note": "evals first, funded later",
  "50K": {"max_contracts": 2, "why": "one bad day", "daily_loss_limit": "lots"},
  "Old": {"cooldown_minutes": 5, "why": "gone"},
  "_list": [1, 2]
})");
  Config cfg;
  cfg.source_path = dir.path() / "config.yaml";
  cfg.account_rule_overrides = {{"50K", {{"cooldown_minutes", 20}}}, {"New", {{"max_contracts", 1}}}};
  ASSERT_TRUE(persist_overrides(cfg));
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file(file)), nlohmann::ordered_json::parse(R"({
  "_note": "evals first, funded later",
  "50K": {"cooldown_minutes": 20, "why": "one bad day"},
  "_list": [1, 2],
  "New": {"max_contracts": 1}
})"));
}

// What the trader wrote by hand, comments everywhere.
constexpr const char* HAND_WRITTEN =
    "# my settings\n"
    "environment: demo   # sim first\n"
    "timezone: America/New_York\n"
    "\n"
    "rules:\n"
    "  daily_loss_limit: 300   # hard stop\n"
    "  max_trades_per_day: 9\n"
    "  max_consecutive_losses: 3\n"
    "  cooldown_minutes: 15\n"
    "  revenge_window_seconds: 180\n"
    "  max_contracts: 5 # per contract\n"
    "\n"
    "# when I trade\n"
    "session_windows:\n"
    "  - name: \"NY open\"\n"
    "    days: [Mon, Tue]\n"
    "    start: \"09:30\"\n"
    "    end: \"11:30\"\n"
    "# (keep mornings only)\n"
    "\n"
    "alerts:\n"
    "  voice: true  # speak\n"
    "  voice_name: \"\"\n"
    "\n"
    "# prop accounts\n"
    "accounts:\n"
    "  - match: \"50K\"\n"
    "    start_balance: 50000\n"
    "    max_drawdown: 2500\n"
    "# end of accounts\n"
    "\n"
    "coach:\n"
    "  tone: blunt  # firm, blunt, brutal\n"
    "  opacity: 100\n"
    "  edge: soft\n";

TEST(WriteBackIntegration, AwkwardTextSurvivesAReloadAndCommentsStayPut) {
  TempDir dir;
  ScopedEnv env{testing::loader_env_names()};
  Config cfg = load_config(dir.write("config.yaml", HAND_WRITTEN));

  cfg.session_windows = {window("NY #2", {0, 2}, {9, 0}, {10, 0}), window("null", {1}, {13, 0}, {14, 0}),
                         window("line\nenvironment: live", {4}, {8, 0}, {9, 0})};
  cfg.account_risks = {{"the \"A\" team", 50000, 2000, false, 3000}, {"back\\slash #1", 25000, 1500, true, 0}};
  ASSERT_TRUE(replace_yaml_block(cfg, "session_windows", windows_block(cfg.session_windows)));
  ASSERT_TRUE(replace_yaml_block(cfg, "accounts", accounts_block(cfg.account_risks)));
  ASSERT_TRUE(persist_config(cfg, {{"daily_loss_limit", 812.5}, {"tone", "brutal"}, {"voice_name", "yes"}}));

  const Config back = load_config(*cfg.source_path);
  ASSERT_EQ(back.session_windows.size(), 3u);
  EXPECT_EQ(back.session_windows[0].name, "NY #2");
  EXPECT_EQ(back.session_windows[1].name, "null");
  EXPECT_EQ(back.session_windows[2].name, "line\nenvironment: live");
  EXPECT_EQ(back.environment, "demo");
  ASSERT_EQ(back.account_risks.size(), 2u);
  EXPECT_EQ(back.account_risks[0].match, "the \"A\" team");
  EXPECT_FALSE(back.account_risks[0].trailing);
  EXPECT_EQ(back.account_risks[1].match, "back\\slash #1");
  EXPECT_EQ(back.rules.daily_loss_limit, 812.5);
  EXPECT_EQ(back.tone, "brutal");
  EXPECT_EQ(back.alerts.voice_name, "yes");

  // Everything outside the changed lines is byte for byte what the trader wrote.
  std::string expected = HAND_WRITTEN;
  auto swap = [&](const std::string& from, const std::string& to) {
    auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  swap("  daily_loss_limit: 300   # hard stop", "  daily_loss_limit: 812.5   # hard stop");
  swap("  voice_name: \"\"", "  voice_name: \"yes\"");
  swap("  tone: blunt  #", "  tone: brutal  #");
  swap("session_windows:\n  - name: \"NY open\"\n    days: [Mon, Tue]\n    start: \"09:30\"\n    end: \"11:30\"\n",
       windows_block(cfg.session_windows));
  swap("accounts:\n  - match: \"50K\"\n    start_balance: 50000\n    max_drawdown: 2500\n",
       accounts_block(cfg.account_risks));
  EXPECT_EQ(read_file(*cfg.source_path), expected);
}

}  // namespace
}  // namespace halvora
