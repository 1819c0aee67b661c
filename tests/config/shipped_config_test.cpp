// The config.yaml that seeds a new install.

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_fixtures.h"
#include "platform/files.h"

namespace halvora {
namespace {

using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Read from the source tree, so the tests see the file as it is shipped.
const std::filesystem::path SHIPPED = std::filesystem::path(HALVORA_SOURCE_DIR) / "resources" / "config.yaml";

// Pins the values a new install starts with. A change to resources/config.yaml that alters one of
// them has to be made here too.
TEST(ShippedConfig, LoadsWithoutWarningsAndHoldsThePromisedValues) {
  TempDir dir;
  // Keeps environment variables of the machine running the test from changing the loaded values.
  ScopedEnv env(testing::loader_env_names());
  // A copy is loaded, so files lying beside the original in the source tree play no part.
  const auto path = dir.write("config.yaml", read_file(SHIPPED));
  // Has to exist before load_config runs, or warnings given while loading would be missed.
  LogCapture log("kestrin.config", spdlog::level::warn);
  auto c = load_config(path);
  EXPECT_THAT(log.warnings(), IsEmpty());

  EXPECT_EQ(c.environment, "demo");
  EXPECT_EQ(c.tz.name(), "America/New_York");
  // The values are positional, so a field inserted in the middle of Rules shifts those after it.
  EXPECT_EQ(c.rules, (Rules{500, 8, 3, 15, 180, 4, 0, 0, 50, 0}));

  ASSERT_EQ(c.session_windows.size(), 2u);
  // Days count from Monday as 0, so this is Monday to Friday.
  const std::set<int> weekdays{0, 1, 2, 3, 4};
  EXPECT_EQ(c.session_windows[0].name, "NY open");
  EXPECT_EQ(c.session_windows[0].days, weekdays);
  EXPECT_EQ(c.session_windows[0].start, (TimeOfDay{9, 30}));
  EXPECT_EQ(c.session_windows[0].end, (TimeOfDay{11, 30}));
  EXPECT_EQ(c.session_windows[1].name, "NY afternoon");
  EXPECT_EQ(c.session_windows[1].days, weekdays);
  EXPECT_EQ(c.session_windows[1].start, (TimeOfDay{13, 30}));
  EXPECT_EQ(c.session_windows[1].end, (TimeOfDay{15, 55}));

  // A list of pairs, not a map: the order of the symbols in the file is part of the comparison.
  const std::vector<std::pair<std::string, double>> instruments = {
      {"NQ", 20}, {"MNQ", 2},   {"ES", 50},  {"MES", 5}, {"YM", 5},   {"MYM", 0.5},
      {"RTY", 50}, {"M2K", 5}, {"CL", 1000}, {"MCL", 100}, {"GC", 100}, {"MGC", 10}};
  EXPECT_EQ(c.instruments, instruments);

  EXPECT_TRUE(c.alerts.voice);
  EXPECT_TRUE(c.alerts.notifications);
  EXPECT_EQ(c.alerts.voice_name, "");
  EXPECT_EQ(c.alerts.min_repeat_seconds, 45);
  // Comparing the dumped text checks key names, order and value types at once, and fails on an
  // extra key.
  EXPECT_EQ(c.alerts.push.dump(), R"({"ntfy_topic":"","discord_webhook":""})");

  ASSERT_EQ(c.account_risks.size(), 1u);
  EXPECT_EQ(c.account_risks[0].match, "50K");
  EXPECT_EQ(c.account_risks[0].start_balance, 50000);
  EXPECT_EQ(c.account_risks[0].max_drawdown, 2500);
  EXPECT_TRUE(c.account_risks[0].trailing);
  EXPECT_EQ(c.account_risks[0].profit_target, 3000);

  EXPECT_EQ(c.ai.dump(), R"({"enabled":false,"model":"claude-haiku-4-5","min_seconds_between":60,)"
                         R"("max_per_session":20,"persona":""})");
  EXPECT_EQ(c.tone, "blunt");
  EXPECT_EQ(c.opacity, 100);
  EXPECT_EQ(c.edge, "soft");
}

// The settings write-back edits indented lines in place and the upgrade merge moves whole top-level
// keys with the comments above them, so the file's shape matters as much as its values.
TEST(ShippedConfig, LaidOutForLineEdits) {
  // The raw text is examined here, since parsing would hide indentation and quoting.
  const auto text = read_file(SHIPPED);
  for (const char* key : {"environment", "timezone", "rules", "session_windows", "instruments", "alerts",
                          "accounts", "ai", "coach"}) {
    SCOPED_TRACE(key);
    // The key must start the file or follow a line feed, so a nested key of the same name does not
    // count.
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("(^|\n)") + key + ":")));
  }
  // Each string ends in a line feed, so a comment after the value would make the search fail.
  for (const char* line : {"  daily_loss_limit: 500\n", "  max_trades_per_day: 8\n", "  max_consecutive_losses: 3\n",
                           "  cooldown_minutes: 15\n", "  revenge_window_seconds: 180\n", "  max_contracts: 4\n",
                           "  voice: true\n", "  voice_name: \"\"\n", "  tone: blunt\n", "  opacity: 100\n",
                           "  edge: soft\n", "    start: \"09:30\"\n", "  weekly_loss_limit: 0\n",
                           "  daily_profit_target: 0\n", "  profit_giveback_pct: 50\n", "  max_loss_per_trade: 0\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos);
  }
  // The first item must follow its key directly, with no comment or blank line between them.
  EXPECT_NE(text.find("session_windows:\n  - name:"), std::string::npos) << "list items indented under their key";
}

}  // namespace
}  // namespace halvora
