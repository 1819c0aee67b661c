/*
 * Each test writes an installed and, where needed, a shipped YAML file into a temporary folder,
 * calls migrate_config and checks what it leaves behind: the returned list of added settings, the
 * exact text of the installed file, the backup next to it and the logged warnings. The shared rule
 * is that whatever the installed file already holds wins, and only absent settings come in. Small
 * tables cover layout and refusal; the later tests merge the real resources/config.yaml and load
 * the result to see that the values arrive. Most merges are run a second time, because the merge
 * must have nothing left to add once it has succeeded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_fixtures.h"
#include "config/migrate.h"
#include "platform/files.h"

namespace halvora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;

// One merge, given as whole file texts, so that indentation, blank lines and comments are compared
// as well as values.
struct MergeCase {
  const char* name;
  std::string installed;
  std::string shipped;
  std::string merged;  // empty: the installed file must stay as it was, with no backup
  // Names in the order migrate_config returns them: a dotted path for a key put into an existing
  // section, the bare key for a whole top-level block. Empty whenever merged is empty.
  std::vector<std::string> added;
};

// A missing key goes to the end of its own section and a missing top-level block to the end of the
// file, each with a blank line before it and its comment lines on top. In the first row
// daily_loss_limit stays 500 although 300 is shipped, max_trades_per_day lands before alerts, and
// coach brings its comment along. Entries of session_windows and instruments are not merged one by
// one, so a deleted entry stays deleted, while a session_windows key that is gone altogether
// returns whole.
const MergeCase CASES[] = {
    {"worked example",
     "rules:\n  daily_loss_limit: 500\nalerts:\n  voice: true\n",
     "rules:\n  daily_loss_limit: 300\n  max_trades_per_day: 9\n# Coach settings\ncoach:\n  tone: blunt\n",
     "rules:\n"
     "  daily_loss_limit: 500\n"
     "\n"
     "  max_trades_per_day: 9\n"
     "\n"
     "alerts:\n"
     "  voice: true\n"
     "\n"
     "# Coach settings\n"
     "coach:\n"
     "  tone: blunt\n",
     {"rules.max_trades_per_day", "coach"}},
    {"same keys, other values and comments", "# mine\nrules:\n  daily_loss_limit: 500  # mine\n",
     "rules:\n  daily_loss_limit: 300\n", "", {}},
    {"a deleted window stays deleted",
     "session_windows:\n  - name: a\n    days: [Mon]\n    start: \"09:00\"\n    end: \"10:00\"\n",
     "session_windows:\n  - name: a\n    days: [Mon]\n    start: \"09:00\"\n    end: \"10:00\"\n"
     "  - name: b\n    days: [Tue]\n    start: \"09:00\"\n    end: \"10:00\"\n",
     "", {}},
    {"a deleted windows key comes back", "environment: demo\n",
     "environment: demo\n# windows\nsession_windows:\n  - name: a\n    days: [Mon]\n",
     "environment: demo\n\n# windows\nsession_windows:\n  - name: a\n    days: [Mon]\n", {"session_windows"}},
    {"an empty section is not filled in", "ai:\nrules:\n  max_contracts: 2\n",
     "ai:\n  enabled: false\nrules:\n  max_contracts: 4\n", "", {}},
    {"quoted and flow-style shipped keys are not found", "rules:\n  max_contracts: 2\n",
     "\"coach\":\n  tone: blunt\nrules: {max_contracts: 4, cooldown_minutes: 15}\n", "", {}},
    {"four-space section gets a four-space key",
     "rules:\n    daily_loss_limit: 500\n",
     "rules:\n  daily_loss_limit: 300\n  # entries per day\n  max_trades_per_day: 9\ncoach:\n  tone: blunt\n",
     "rules:\n    daily_loss_limit: 500\n\n    # entries per day\n    max_trades_per_day: 9\n\ncoach:\n  tone: blunt\n",
     {"rules.max_trades_per_day", "coach"}},
    {"removed instruments stay removed", "instruments:\n  NQ:\n    multiplier: 20\n",
     "instruments:\n  NQ:\n    multiplier: 20\n  ES:\n    multiplier: 50\n", "", {}},
    {"indentation from the first real body line",
     "rules:\n# my note, at column 0\n\n  daily_loss_limit: 500\nalerts:\n  voice: true\n",
     "rules:\n\n  daily_loss_limit: 300\n  max_trades_per_day: 9\n",
     "rules:\n# my note, at column 0\n\n  daily_loss_limit: 500\n\n  max_trades_per_day: 9\n\nalerts:\n  voice: true\n",
     {"rules.max_trades_per_day"}},
    {"installed file without a final line feed", "rules:\n  daily_loss_limit: 500",
     "rules:\n  daily_loss_limit: 300\ncoach:\n  tone: blunt",
     "rules:\n  daily_loss_limit: 500\n\ncoach:\n  tone: blunt\n", {"coach"}},
};

// A changed file must hold the merged text and have a backup with the old text; an unchanged one
// must have no backup at all. Changed files are then merged again to show that the result is
// stable.
TEST(Migrate, Cases) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto user = dir.write("config.yaml", c.installed);
    // Both files are called config.yaml, so the shipped one goes into a subfolder to keep it from
    // replacing the installed one.
    const auto shipped = dir.write("shipped/config.yaml", c.shipped);
    EXPECT_THAT(migrate_config(user, shipped), ElementsAreArray(c.added));
    // The backup lies beside the installed file, under its full name plus a suffix.
    const auto backup = dir.path() / "config.yaml.pre-upgrade.bak";
    // No row expects an empty file, which leaves the empty string free to mean "no change".
    if (c.merged.empty()) {
      EXPECT_EQ(read_file(user), c.installed);
      EXPECT_FALSE(std::filesystem::exists(backup));
      continue;
    }
    EXPECT_EQ(read_file(user), c.merged);
    EXPECT_EQ(read_file(backup), c.installed);
    // A second run finds nothing to add and writes nothing.
    std::filesystem::remove(backup);
    // The first backup had to be removed before this call, since otherwise the last check could
    // not tell an old backup from a newly written one.
    EXPECT_THAT(migrate_config(user, shipped), IsEmpty());
    EXPECT_EQ(read_file(user), c.merged);
    EXPECT_FALSE(std::filesystem::exists(backup));
  }
}

// The opened bracket in "rules: [" is never closed, so the installed text is not valid YAML. The
// merge must then return an empty list, log one warning and touch neither the file nor a backup
// from an earlier upgrade.
TEST(Migrate, GivesUpAndLeavesEverythingAlone) {
  struct Case {
    const char* name;
    std::string installed;
    std::string shipped;
    // Only the start of the message is compared, which leaves the detail after the colon free to
    // vary.
    std::string warning_prefix;
  } cases[] = {
      {"installed file does not parse", "rules: [\n", "coach:\n  tone: blunt\n",
       "config migration skipped — could not read configs: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log("kestrin.migrate");
    const auto user = dir.write("config.yaml", c.installed);
    // Placed before the merge with text of its own, so that a backup taken too early, before
    // parsing has succeeded, would show as changed content.
    dir.write("config.yaml.pre-upgrade.bak", "older backup\n");
    EXPECT_THAT(migrate_config(user, dir.write("shipped.yaml", c.shipped)), IsEmpty());
    EXPECT_EQ(read_file(user), c.installed);
    EXPECT_EQ(read_file(dir.path() / "config.yaml.pre-upgrade.bak"), "older backup\n");
    // An assertion that stops the test, because the next line indexes the first warning.
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_THAT(log.warnings()[0], ::testing::StartsWith(c.warning_prefix));
  }
}

// Lines cannot be inserted into a section written in flow style: its new settings wait, a warning at
// every start names it and how to mend it, and everything else still arrives.
TEST(Migrate, AFlowStyleSectionHoldsBackOnlyItsOwnSettings) {
  // One text serves both rows. It has a section nested inside another, alerts.push, so the dotted
  // names in the warnings can reach three levels.
  const std::string shipped =
      "rules:\n  daily_loss_limit: 300\n  max_trades_per_day: 9\n"
      "alerts:\n  voice: true\n  push:\n    ntfy_topic: \"\"\n    discord_webhook: \"\"\n";
  struct Case {
    const char* name;
    std::string installed;
    // What the first start adds; the second start must add nothing in either row. The second row
    // is empty because its alerts section is already complete and its only missing key belongs to
    // the flow-style rules.
    std::vector<std::string> added;
    // The full message, naming the section by its dotted path and listing each held-back setting,
    // while the suggested spelling uses just the last part of the path, 'push:' for alerts.push.
    std::string warning;
  } cases[] = {
      {"an empty push section under alerts",
       "rules:\n  daily_loss_limit: 500\nalerts:\n  voice: true\n  push: {}\n",
       {"rules.max_trades_per_day"},
       "config migration: 'alerts.push' is written in flow style ({...}), so alerts.push.ntfy_topic, "
       "alerts.push.discord_webhook cannot be added to it — to receive them, write it as 'push:' with one "
       "setting per indented line below"},
      {"a whole top-level section",
       "rules: {daily_loss_limit: 500}\nalerts:\n  voice: true\n  push:\n    ntfy_topic: t\n"
       "    discord_webhook: \"\"\n",
       {},
       "config migration: 'rules' is written in flow style ({...}), so rules.max_trades_per_day cannot be added "
       "to it — to receive them, write it as 'rules:' with one setting per indented line below"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto user = dir.write("config.yaml", c.installed);
    const auto ship = dir.write("shipped.yaml", shipped);
    // The second pass works on the file the first one left. The held-back settings are still
    // missing then, so the warning has to come again even though nothing is added.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      // Created anew for each start, so the check for exactly one warning counts that start alone.
      LogCapture log("kestrin.migrate");
      const auto added = migrate_config(user, ship);
      EXPECT_THAT(added, ElementsAreArray(start == 0 ? c.added : std::vector<std::string>{}));
      EXPECT_THAT(log.warnings(), ElementsAre(c.warning));
    }
    const std::string text = read_file(user);
    if (c.added.empty()) {
      EXPECT_EQ(text, c.installed);
      // The complete folder listing also rules out leftovers under other names.
      EXPECT_THAT(dir.names(), ElementsAre("config.yaml", "shipped.yaml")) << "no backup";
    } else {
      // The block-style section received its key although another section was held back, and the
      // flow-style line kept its spelling.
      EXPECT_NE(text.find("  max_trades_per_day: 9\n"), std::string::npos) << text;
      EXPECT_NE(text.find("  push: {}\n"), std::string::npos) << text;
    }
  }
}

// A path that does not exist, on either side, is a quiet no-op: nothing is added and the missing
// file is not created.
TEST(Migrate, MissingOrSameFileDoesNothing) {
  TempDir dir;
  const auto user = dir.write("config.yaml", "rules:\n  max_contracts: 2\n");
  EXPECT_THAT(migrate_config(user, dir.path() / "nope.yaml"), IsEmpty());
  EXPECT_THAT(migrate_config(dir.path() / "nope.yaml", user), IsEmpty());
  // The extra "." makes the two paths differ as text while they name one file.
  EXPECT_THAT(migrate_config(user, dir.path() / "." / "config.yaml"), IsEmpty());
  EXPECT_THAT(dir.names(), ElementsAre("config.yaml"));
}

// The shipped default merged into a file from an older version brings every missing setting in.
TEST(Migrate, ShippedDefaultIntoAnOldFile) {
  TempDir dir;
  // This is the file in the source tree, so these expectations depend on its current contents.
  const std::filesystem::path shipped = std::filesystem::path(HALVORA_SOURCE_DIR) / "resources" / "config.yaml";
  const auto user = dir.write("config.yaml",
                              "environment: demo\nrules:\n  daily_loss_limit: 250  # mine\n  max_contracts: 1\n"
                              "instruments:\n  NQ:\n    multiplier: 20\n");
  const auto added = migrate_config(user, shipped);
  EXPECT_THAT(added, ::testing::Contains("rules.max_trades_per_day"));
  EXPECT_THAT(added, ::testing::Contains("coach"));
  // The installed file has its own instruments section, so the shipped symbols it lacks count as
  // removed by the user.
  EXPECT_THAT(added, ::testing::Not(::testing::Contains(::testing::StartsWith("instruments"))));
  const std::string text = read_file(user);
  EXPECT_NE(text.find("  daily_loss_limit: 250  # mine\n"), std::string::npos);
  // The search would also hit "MES:", so it shows that neither of these two shipped symbols came
  // in.
  EXPECT_EQ(text.find("ES:"), std::string::npos);
  EXPECT_THAT(migrate_config(user, shipped), IsEmpty());
}

// An install from before the weekly, profit and per-trade rules gets them switched off, each with the
// comment that explains it, inside its own rules section; nothing the trader wrote moves.
TEST(Migrate, TheFeedSettingArrivesWithItsCommentAndStreamsByDefault) {
  TempDir dir;
  const std::filesystem::path shipped = std::filesystem::path(HALVORA_SOURCE_DIR) / "resources" / "config.yaml";
  const auto user = dir.write("config.yaml", "# mine\nenvironment: live\n\ncoach:\n  tone: firm\n");
  EXPECT_THAT(migrate_config(user, shipped), ::testing::Contains("feed"));
  const std::string text = read_file(user);
  EXPECT_NE(text.find("# How your fills reach Halvora: stream (the broker pushes each fill the moment it\n"),
            std::string::npos)
      << text;
  // The leading line feed pins the key to column 0, which makes it a top-level setting rather than
  // part of the coach section above it.
  EXPECT_NE(text.find("\nfeed: stream\n"), std::string::npos) << text;
  // Loading the merged file shows that it still parses and that the setting reaches Config.
  EXPECT_EQ(load_config(user).feed, "stream");

  // A trader who chose the poll keeps it.
  const auto polling = dir.write("config.yaml", "environment: demo\nfeed: poll\n");
  // The new text has replaced the merged file in the same folder. Other missing settings may still
  // arrive, so only the absence of feed is checked.
  EXPECT_THAT(migrate_config(polling, shipped), ::testing::Not(::testing::Contains("feed")));
  EXPECT_EQ(load_config(polling).feed, "poll");
}

TEST(Migrate, TheOpenRiskIntervalArrivesWithItsComment) {
  TempDir dir;
  const std::filesystem::path shipped = std::filesystem::path(HALVORA_SOURCE_DIR) / "resources" / "config.yaml";
  const auto user = dir.write("config.yaml", "# mine\nenvironment: live\nfeed: poll\n\ncoach:\n  tone: firm\n");
  EXPECT_THAT(migrate_config(user, shipped), ::testing::Contains("open_risk_seconds"));
  const std::string text = read_file(user);
  // Comment and key are searched as one string, so the comment must stand directly above its key
  // with nothing in between.
  EXPECT_NE(text.find("# While a position is open, how often (in seconds) to read its open P&L from the broker, so\n"
                      "# an open loss nearing your daily limit or the broker's auto-liquidation is called out\n"
                      "# before the stop fills. 0 switches it off; otherwise at least 1.\n"
                      "open_risk_seconds: 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("feed: poll\n"), std::string::npos) << "what the trader wrote stays";
  EXPECT_EQ(load_config(user).open_risk_seconds, 2);

  // A trader who switched it off keeps it off.
  const auto off = dir.write("config.yaml", "environment: demo\nopen_risk_seconds: 0\n");
  // The merge goes by whether the key is there, not by its value, so a 0 counts as set and is not
  // replaced by the shipped 2.
  EXPECT_THAT(migrate_config(off, shipped), ::testing::Not(::testing::Contains("open_risk_seconds")));
  EXPECT_EQ(load_config(off).open_risk_seconds, 0);
}

TEST(Migrate, LaterRulesArriveOffInAnOlderRulesSection) {
  TempDir dir;
  const std::filesystem::path shipped = std::filesystem::path(HALVORA_SOURCE_DIR) / "resources" / "config.yaml";
  // This section is indented by four spaces and the shipped one by two, so new lines have to be
  // re-indented to fit in.
  const std::string old_rules =
      "# my rules\n"
      "rules:\n"
      "    daily_loss_limit: 400   # firm's is 500\n"
      "    max_trades_per_day: 6\n"
      "    max_consecutive_losses: 2\n"
      "    cooldown_minutes: 20\n"
      "    revenge_window_seconds: 120\n"
      "    max_contracts: 2\n"
      "\n"
      "coach:\n"
      "  tone: firm\n";
  const auto user = dir.write("config.yaml", old_rules);
  const auto added = migrate_config(user, shipped);
  for (const char* name : {"rules.weekly_loss_limit", "rules.daily_profit_target", "rules.profit_giveback_pct",
                           "rules.max_loss_per_trade"}) {
    EXPECT_THAT(added, ::testing::Contains(name));
  }
  const std::string text = read_file(user);
  // A search from the end limited to position 0 is a "starts with" test. The text is cut before
  // the blank line and coach, because the new rules go in between; everything up to there must be
  // unchanged.
  EXPECT_EQ(text.rfind(old_rules.substr(0, old_rules.find("\n\ncoach")), 0), 0u) << text;
  const auto at = [&](const char* s) { return text.find(s); };
  // The comment line is shifted to four spaces together with its key.
  EXPECT_NE(at("    # The week's realized loss in dollars, Monday to Sunday, that ends the week (0 = off).\n"
               "    weekly_loss_limit: 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(at("    profit_giveback_pct: 50\n"), std::string::npos);
  EXPECT_NE(at("    # The largest loss in dollars one trade may take (0 = off).\n    max_loss_per_trade: 0\n"),
            std::string::npos);
  // First positions are compared, so the key must come before the next top-level section begins.
  EXPECT_LT(at("max_loss_per_trade"), at("coach:")) << "inside the rules section";
  EXPECT_NE(at("coach:\n  tone: firm\n"), std::string::npos);

  Config cfg = load_config(user);
  // The installed 400 survives, although the shipped file says 500.
  EXPECT_EQ(cfg.rules.daily_loss_limit, 400);
  EXPECT_EQ(cfg.rules.weekly_loss_limit, 0);
  EXPECT_EQ(cfg.rules.daily_profit_target, 0);
  EXPECT_EQ(cfg.rules.profit_giveback_pct, 50);
  EXPECT_EQ(cfg.rules.max_loss_per_trade, 0);
  EXPECT_THAT(migrate_config(user, shipped), ::testing::Not(::testing::Contains(::testing::StartsWith("rules."))));
}

}  // namespace
}  // namespace halvora
