/*
 * Feeds small YAML texts to load_config and checks the resulting Config, the logged warnings or
 * the ConfigError text. The fixture writes each text to config.yaml in a temporary folder and
 * loads it from there, so a test can load several texts in turn, each replacing the last. Problems
 * fall into two groups: those that only cost a window, an instrument or a default are checked
 * through captured warnings, while those that stop the load are checked through the exact one-line
 * message. Most checks sit in case tables, and SCOPED_TRACE names the failing row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_fixtures.h"

namespace halvora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Sets all six rules, so cases about other sections don't also get the warning about missing
// rules. It ends in a newline, so a case can append further top-level keys directly.
constexpr const char* FULL_RULES =
    "rules:\n  daily_loss_limit: 400\n  max_trades_per_day: 6\n  max_consecutive_losses: 2\n"
    "  cooldown_minutes: 10\n  revenge_window_seconds: 120\n  max_contracts: 3\n";

// Warnings are compared as whole strings, so the order of the names and the punctuation matter.
// The partial case in WarningsAndWhatSurvives lists its four missing rules in this same order.
const std::string ALL_RULES_MISSING =
    "config: rules missing daily_loss_limit, max_trades_per_day, max_consecutive_losses, cooldown_minutes, "
    "revenge_window_seconds, max_contracts — using defaults";

// GoogleTest builds a new fixture object for each test, so no config file or folder carries over
// from one test to another. Within a test the folder is shared by all loads.
class Loader : public ::testing::Test {
 protected:
  // The path returned by the write goes straight to the loader. Each call overwrites the same
  // config.yaml, so only the latest text counts. Credentials are not asked for unless a test says
  // so.
  Config load(const std::string& yaml, bool need_creds = false) {
    return load_config(dir.write("config.yaml", yaml), need_creds);
  }
  std::string config_path() const { return (dir.path() / "config.yaml").string(); }

  TempDir dir;
  ScopedEnv env{testing::loader_env_names()};
};

// Keeps the order of the loaded list, so comparing the names also shows that dropping a bad window
// doesn't reorder the others.
std::vector<std::string> window_names(const Config& c) {
  std::vector<std::string> out;
  for (const auto& w : c.session_windows) out.push_back(w.name);
  return out;
}

// Follows the container's own order. The expected NQ before MYM is file order, not alphabetical
// order, so a sorted container would fail the comparison.
std::vector<std::string> instrument_names(const Config& c) {
  std::vector<std::string> out;
  for (const auto& [k, v] : c.instruments) out.push_back(k);
  return out;
}

TEST_F(Loader, EmptyFileTakesEveryDefault) {
  // The capture has to exist before the load, since the warnings are logged while the file is
  // being read.
  LogCapture log("kestrin.config", spdlog::level::warn);
  auto c = load("");
  EXPECT_THAT(log.warnings(), ElementsAre(ALL_RULES_MISSING));
  EXPECT_EQ(c.environment, "demo");
  EXPECT_EQ(c.tz, local_timezone());
  EXPECT_EQ(c.rules, RULE_DEFAULTS);
  // The literal values pin the defaults themselves: if RULE_DEFAULTS were edited, the comparison
  // above could still pass, but these would fail.
  EXPECT_EQ(c.rules.daily_loss_limit, 300);
  EXPECT_EQ(c.rules.max_trades_per_day, 9);
  EXPECT_EQ(c.rules.max_contracts, 5);
  EXPECT_THAT(c.session_windows, IsEmpty());
  EXPECT_THAT(c.instruments, IsEmpty());
  EXPECT_TRUE(c.alerts.voice);
  EXPECT_TRUE(c.alerts.notifications);
  EXPECT_EQ(c.alerts.min_repeat_seconds, 45);
  EXPECT_EQ(c.alerts.push, ojson::object());
  // Comparing the dumped text checks the order of the members and the kind of each value, such as
  // 60 rather than 60.0, as well as the values.
  EXPECT_EQ(c.ai.dump(), R"({"enabled":false,"model":"claude-haiku-4-5","min_seconds_between":60,)"
                         R"("max_per_session":20,"persona":""})");
  EXPECT_THAT(c.account_risks, IsEmpty());
  EXPECT_EQ(c.tone, "blunt");
  EXPECT_EQ(c.opacity, 100);
  EXPECT_EQ(c.edge, "soft");
  EXPECT_EQ(c.feed, "stream");
  EXPECT_EQ(c.account_rule_overrides, ojson::object());
  EXPECT_EQ(c.source_path, dir.path() / "config.yaml");
  EXPECT_EQ(c.creds.app_id, "Kestrin");
  // The host macro is a string literal, so the compiler joins the three pieces into one address.
  EXPECT_EQ(c.rest_base(), "https://" HALVORA_BROKER_DEMO_HOST "/v1");
}

TEST_F(Loader, WarningsAndWhatSurvives) {
  // Each row gives the warnings in the order logged, then the names of the windows and instruments
  // that remain. In the instruments row six entries go in, four lack a usable multiplier and are
  // reported, and NQ and MYM remain. In the row on times and zones only the last window remains,
  // despite its unquoted 9:30, the spaces around 10:05 and its empty timezone.
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> warnings;
    std::vector<std::string> windows;
    std::vector<std::string> instruments;
  } cases[] = {
      {"comments only is an empty file", "# nothing yet\n", {ALL_RULES_MISSING}, {}, {}},
      {"rules: with no value", "rules:\n", {"config: 'rules:' is empty — using defaults", ALL_RULES_MISSING}, {}, {}},
      {"some rules missing",
       "rules:\n  daily_loss_limit: 250\n  max_contracts: 2\n",
       {"config: rules missing max_trades_per_day, max_consecutive_losses, cooldown_minutes, "
        "revenge_window_seconds — using defaults"},
       {},
       {}},
      {"every empty section warns",
       std::string(FULL_RULES) + "session_windows:\ninstruments:\nalerts:\naccounts:\nai: ~\ncoach:\n",
       {"config: 'session_windows:' is empty — using defaults", "config: 'instruments:' is empty — using defaults",
        "config: 'alerts:' is empty — using defaults", "config: 'accounts:' is empty — using defaults",
        "config: 'ai:' is empty — using defaults", "config: 'coach:' is empty — using defaults"},
       {},
       {}},
      {"unknown day skips only that window",
       std::string(FULL_RULES) +
           "session_windows:\n"
           "  - {name: Good, days: [Mon], start: '09:30', end: '10:00'}\n"
           "  - {name: Bad, days: [Mon, Funday], start: '09:30', end: '10:00'}\n"
           "  - {name: Also good, days: [Fri], start: '13:00', end: '14:00'}\n",
       {"config: skipping bad session window 'Bad' (unknown day 'Funday')"},
       {"Good", "Also good"},
       {}},
      {"incomplete windows",
       std::string(FULL_RULES) +
           "session_windows:\n"
           "  - name: x\n    days: [Mon]\n    start: \"09:30\"\n"
           "  - just text\n"
           "  - {name: \"it's\", days: [Tue], end: '10:00'}\n",
       {"config: skipping incomplete session window {'name': 'x', 'days': ['Mon'], 'start': '09:30'}",
        "config: skipping incomplete session window 'just text'",
        "config: skipping incomplete session window {'name': \"it's\", 'days': ['Tue'], 'end': '10:00'}"},
       {},
       {}},
      {"bad times and zones",
       std::string(FULL_RULES) +
           "session_windows:\n"
           "  - {name: T1, days: [Mon], start: '9h30', end: '10:00'}\n"
           "  - {name: T2, days: [Mon], start: '24:00', end: '10:00'}\n"
           "  - {name: T3, days: [Mon], start: '09:60', end: '10:00'}\n"
           "  - {name: T4, days: [Mon], start: '09:30:00', end: '10:00'}\n"
           "  - {name: T5, days: [Mon], start: '09:30', end: '10:00', timezone: Mars/Base}\n"
           "  - {name: T6, days: Mon, start: '09:30', end: '10:00'}\n"
           "  - {days: [Mon], start: 930, end: '10:00'}\n"
           "  - {name: Open, days: [Mon], start: 9:30, end: ' 10:05 ', timezone: ''}\n",
       {"config: skipping bad session window 'T1' (start '9h30' is not a time like \"09:30\")",
        "config: skipping bad session window 'T2' (hour must be in 0..23)",
        "config: skipping bad session window 'T3' (minute must be in 0..59)",
        "config: skipping bad session window 'T4' (start '09:30:00' is not a time like \"09:30\")",
        "config: skipping bad session window 'T5' (unknown time zone 'Mars/Base')",
        "config: skipping bad session window 'T6' (days 'Mon' is not a list of days)",
        "config: skipping bad session window {'days': ['Mon'], 'start': 930, 'end': '10:00'} "
        "(start 930 is not a time like \"09:30\")"},
       {"Open"},
       {}},
      {"instruments without a usable multiplier",
       std::string(FULL_RULES) +
           "instruments:\n  NQ:\n    multiplier: 20\n  ES: {}\n  CL: 1000\n  GC:\n    multiplier: lots\n"
           "  MYM:\n    multiplier: 0.5\n  1234:\n    multiplier:\n",
       {"config: instrument 'ES' has no usable multiplier — ignored",
        "config: instrument 'CL' has no usable multiplier — ignored",
        "config: instrument 'GC' has no usable multiplier — ignored",
        "config: instrument 1234 has no usable multiplier — ignored"},
       {},
       {"NQ", "MYM"}},
      {"unknown timezone is silent", std::string(FULL_RULES) + "timezone: Mars/Base\n", {}, {}, {}},
      {"unknown keys are ignored", std::string(FULL_RULES) + "colour: green\nrules_v2: {a: 1}\n", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps warnings of one load out of the next row's comparison.
    LogCapture log("kestrin.config", spdlog::level::warn);
    auto cfg = load(c.yaml);
    // An empty expected list demands that nothing was logged. That is how the rows on the unknown
    // timezone and the unknown keys prove that the loader stays silent.
    EXPECT_THAT(log.warnings(), ElementsAreArray(c.warnings));
    EXPECT_THAT(window_names(cfg), ElementsAreArray(c.windows));
    EXPECT_THAT(instrument_names(cfg), ElementsAreArray(c.instruments));
  }
}

TEST_F(Loader, WindowFieldsAndOwnZone) {
  auto c = load(std::string(FULL_RULES) +
                "timezone: America/Chicago\n"
                "session_windows:\n"
                "  - {days: [Sun, Mon], start: '8:05', end: '16:00'}\n"
                "  - {name: London, days: [Tue], start: '08:00', end: '09:00', timezone: Europe/London}\n");
  // ASSERT stops the test here, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(c.session_windows.size(), 2u);
  const auto& first = c.session_windows[0];
  // The first window has no name in the YAML, so it gets this fallback name.
  EXPECT_EQ(first.name, "session");
  // Days count from Monday as 0, so Sun and Mon become 6 and 0. The set drops the order in which
  // the file lists them.
  EXPECT_EQ(first.days, (std::set<int>{0, 6}));
  EXPECT_EQ(first.start, (TimeOfDay{8, 5}));
  EXPECT_EQ(first.end, (TimeOfDay{16, 0}));
  // A window without its own zone leaves the field unset and does not receive a copy of the
  // top-level America/Chicago. Code that uses windows has to handle the unset case.
  EXPECT_FALSE(first.tz.has_value());
  ASSERT_TRUE(c.session_windows[1].tz.has_value());
  EXPECT_EQ(c.session_windows[1].tz->name(), "Europe/London");
  EXPECT_EQ(c.tz.name(), "America/Chicago");
}

TEST_F(Loader, ValueConversions) {
  struct Case {
    const char* name;
    std::string yaml;
    // Each row brings its own assertions, run on the Config loaded from its text, so rows can look
    // at unrelated fields.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"fractions truncate toward zero",
       "rules:\n  daily_loss_limit: 412.5\n  max_trades_per_day: 6.9\n  max_consecutive_losses: -2.9\n"
       "  cooldown_minutes: '12'\n  revenge_window_seconds: 1e2\n  max_contracts: 2.9999\n"
       "alerts:\n  min_repeat_seconds: 30.7\n",
       [](const Config& c) {
         // The loss limit is the one rule that keeps its fraction. The other five are whole
         // numbers and lose theirs.
         EXPECT_EQ(c.rules.daily_loss_limit, 412.5);
         EXPECT_EQ(c.rules.max_trades_per_day, 6);
         // Truncation drops the fraction whatever the sign, so -2.9 becomes -2, where rounding
         // down would give -3. A negative count is not refused by the loader.
         EXPECT_EQ(c.rules.max_consecutive_losses, -2);
         // Quoted digits are accepted as a number, and the 1e2 of the next field is read as 100.
         EXPECT_EQ(c.rules.cooldown_minutes, 12);
         EXPECT_EQ(c.rules.revenge_window_seconds, 100);
         EXPECT_EQ(c.rules.max_contracts, 2);
         EXPECT_EQ(c.alerts.min_repeat_seconds, 30);
       }},
      {"flags: yes/no words, numbers, empty, quoted",
       std::string(FULL_RULES) +
           "alerts:\n  voice: no\n  notifications: 'false'\n"
           "accounts:\n  - {match: A, trailing: }\n  - {match: B, trailing: 1}\n  - {match: C, trailing: Off}\n"
           "  - {match: D}\n",
       [](const Config& c) {
         EXPECT_FALSE(c.alerts.voice);
         EXPECT_FALSE(c.alerts.notifications);
         ASSERT_EQ(c.account_risks.size(), 4u);
         // A key that is present but empty reads as false, while row D, which has no such key,
         // gets the default true. Leaving a flag blank is therefore not the same as leaving it
         // out.
         EXPECT_FALSE(c.account_risks[0].trailing);
         EXPECT_TRUE(c.account_risks[1].trailing);
         EXPECT_FALSE(c.account_risks[2].trailing);
         EXPECT_TRUE(c.account_risks[3].trailing);
       }},
      {"Demo with a capital selects the live host", std::string(FULL_RULES) + "environment: Demo\n",
       [](const Config& c) {
         // The text is kept as written and compared with case: only the exact word demo selects
         // the demo host, so Demo goes to the live one. The next row shows the same for an empty
         // value.
         EXPECT_EQ(c.environment, "Demo");
         EXPECT_EQ(c.rest_base(), "https://" HALVORA_BROKER_LIVE_HOST "/v1");
       }},
      {"empty environment selects the live host", std::string(FULL_RULES) + "environment:\n",
       [](const Config& c) { EXPECT_EQ(c.ws_url(), "wss://" HALVORA_BROKER_LIVE_HOST "/v1/websocket"); }},
      {"coach: opacity zero or empty reads 100, empty texts take defaults",
       std::string(FULL_RULES) + "coach:\n  tone: ''\n  opacity: 0\n  edge:\n",
       [](const Config& c) {
         EXPECT_EQ(c.tone, "blunt");
         // Zero counts as not set here, just like an empty value, so an opacity of 0 can't be
         // configured. Other numbers stay as written, as the 62.5 in the next row shows.
         EXPECT_EQ(c.opacity, 100);
         EXPECT_EQ(c.edge, "soft");
       }},
      {"coach values kept as written", std::string(FULL_RULES) + "coach:\n  tone: gentle\n  opacity: 62.5\n  edge: strong\n",
       [](const Config& c) {
         EXPECT_EQ(c.tone, "gentle");
         EXPECT_EQ(c.opacity, 62.5);
         EXPECT_EQ(c.edge, "strong");
       }},
      {"ai overlays every member, typed",
       std::string(FULL_RULES) +
           "ai:\n  enabled: yes\n  model: claude-x\n  max_per_session: '5'\n  temperature: 0.2\n  extra: [a, 1]\n",
       [](const Config& c) {
         // File values are laid over the defaults: min_seconds_between and persona stay, and
         // unknown keys are added at the end in file order. A key whose default is a number is
         // read as one, so the quoted 5 becomes the floating value 5.0. New keys keep the type
         // they have in the YAML, including the mixed list.
         EXPECT_EQ(c.ai.dump(), R"({"enabled":true,"model":"claude-x","min_seconds_between":60,)"
                                R"("max_per_session":5.0,"persona":"","temperature":0.2,"extra":["a",1]})");
       }},
      {"alerts text and push mapping",
       std::string(FULL_RULES) +
           "alerts:\n  voice_name: Samantha\n  push:\n    ntfy_topic: my-topic\n    discord_webhook: ''\n",
       [](const Config& c) {
         EXPECT_EQ(c.alerts.voice_name, "Samantha");
         // The push mapping is taken over as it stands. An empty text stays an empty text and its
         // key is not dropped.
         EXPECT_EQ(c.alerts.push.dump(), R"({"ntfy_topic":"my-topic","discord_webhook":""})");
       }},
      {"account rows in file order with defaults",
       std::string(FULL_RULES) +
           "accounts:\n  - match: 50K\n    start_balance: 50000\n    max_drawdown: 2500\n    profit_target: 3000\n"
           "  - match: 0123\n",
       [](const Config& c) {
         ASSERT_EQ(c.account_risks.size(), 2u);
         EXPECT_EQ(c.account_risks[0].match, "50K");
         EXPECT_EQ(c.account_risks[0].start_balance, 50000);
         EXPECT_EQ(c.account_risks[0].max_drawdown, 2500);
         EXPECT_EQ(c.account_risks[0].profit_target, 3000);
         // Read as a number, 0123 would lose its leading zero or be taken as octal, and could then
         // no longer match the account it names.
         EXPECT_EQ(c.account_risks[1].match, "0123") << "an id keeps the digits as written";
         EXPECT_EQ(c.account_risks[1].start_balance, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary Config lives until the end of the full expression, so the reference handed to
    // the check stays valid throughout.
    c.check(load(c.yaml));
  }
}

TEST_F(Loader, OpenRiskSecondsIsOffOrAtLeastOneSecond) {
  // These are the accepted values: 0, which means off, or 1 and above. Values between 0 and 1,
  // negative ones and those above 3600 are refused, as the table in
  // FatalErrorsAreOneLineAndWriteNothing shows.
  struct Case {
    const char* name;
    std::string yaml;
    double expected;
  } cases[] = {
      {"absent keeps the default", "", 2},
      {"left empty keeps the default", "open_risk_seconds:\n", 2},
      {"0 switches it off", "open_risk_seconds: 0\n", 0},
      {"the shortest interval", "open_risk_seconds: 1\n", 1},
      {"a fraction above one", "open_risk_seconds: 2.5\n", 2.5},
      {"numeric text", "open_risk_seconds: ' 10 '\n", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is appended after the complete rules as a top-level entry. Leaving it out and
    // leaving it blank both give 2, so only a written 0 turns the reading off.
    EXPECT_EQ(load(std::string(FULL_RULES) + c.yaml).open_risk_seconds, c.expected);
  }
}

TEST_F(Loader, FatalErrorsAreOneLineAndWriteNothing) {
  // With a complete API-key set, a start that got far enough would create .device_id.
  env.set("TRADOVATE_USERNAME", "u");
  env.set("TRADOVATE_PASSWORD", "p");
  env.set("TRADOVATE_CID", "7");
  env.set("TRADOVATE_SEC", "s");
  // Messages start with the path as it was passed to the loader, so the expected texts are built
  // from this run's temporary folder.
  const std::string f = config_path();
  struct Case {
    const char* name;
    std::string yaml;
    std::string expected;  // a prefix when it ends in the YAML reader's own words
    // Most rows leave this false and compare the whole message. Rows that set it check only the
    // path and line number, since the rest comes from the YAML library.
    bool prefix_only = false;
  } cases[] = {
      {"syntax error names the line", "rules:\n  daily_loss_limit: 5\nalerts: [1, 2\n", f + " line 4: ", true},
      {"tab indentation", "rules:\n\tmax_contracts: 2\n", f + " line 2: ", true},
      {"root is a list", "- a\n- b\n", f + " is not a YAML mapping"},
      {"root is text", "hello there\n", f + " is not a YAML mapping"},
      {"two documents", "rules: {}\n---\nrules: {}\n", f + " line 3: expected a single YAML document, found more"},
      {"document end, then more", "rules: {}\n...\nalerts: {}\n", f + " line 3: expected a single YAML document, found more"},
      {"stray comma and open quote", ", \"0", f + " line 1: unexpected ',' at column 1"},
      {"stray comma after a list", "- a\n,\n", f + " line 2: unexpected ',' at column 1"},
      {"rules as a list", "rules:\n  - 1\n", f + " line 1: 'rules:' must be a mapping, not a list"},
      {"alerts as text", "alerts: loud\n", f + " line 1: 'alerts:' must be a mapping, not a single value"},
      {"instruments as a list", "instruments: [NQ]\n", f + " line 1: 'instruments:' must be a mapping, not a list"},
      {"ai as a list", "ai: [on]\n", f + " line 1: 'ai:' must be a mapping, not a list"},
      {"coach as a list", "coach:\n- tone\n", f + " line 1: 'coach:' must be a mapping, not a list"},
      {"windows as a mapping", "session_windows: {a: 1}\n", f + " line 1: 'session_windows:' must be a list, not a mapping"},
      {"rule not a number", "rules:\n  daily_loss_limit: 5\n  max_contracts: four\n",
       f + " line 3: rules.max_contracts: 'four' is not a number"},
      {"rule left empty", "rules:\n  daily_loss_limit:\n", f + " line 2: rules.daily_loss_limit is empty; a number is needed"},
      {"rule not finite", "rules:\n  daily_loss_limit: .nan\n", f + " line 2: rules.daily_loss_limit: '.nan' is not a number"},
      {"whole number out of range", "alerts:\n  min_repeat_seconds: 1e12\n",
       f + " line 2: alerts.min_repeat_seconds: 1e12 is out of range"},
      {"flag not a flag", "alerts:\n  voice: loud\n", f + " line 2: alerts.voice: 'loud' is not a yes/no flag"},
      {"push as a list", "alerts:\n  push: [x]\n", f + " line 2: 'alerts.push:' must be a mapping, not a list"},
      {"account value", "accounts:\n  - match: A\n    start_balance: lots\n",
       f + " line 3: accounts[0].start_balance: 'lots' is not a number"},
      {"account row not a mapping", "accounts:\n  - 50K\n", f + " line 2: accounts[0] must be a mapping, not '50K'"},
      {"opacity not a number", "coach:\n  opacity: dim\n", f + " line 2: coach.opacity: 'dim' is not a number"},
      {"ai number", "ai:\n  max_per_session: many\n", f + " line 2: ai.max_per_session: 'many' is not a number"},
      {"feed neither stream nor poll", "environment: demo\nfeed: websocket\n",
       f + " line 2: feed must be stream or poll, not 'websocket'"},
      {"open P&L read more often than once a second", "environment: demo\nopen_risk_seconds: 0.5\n",
       f + " line 2: open_risk_seconds must be 0 (off) or at least 1, not 0.5"},
      {"open P&L read interval past an hour", "open_risk_seconds: 1e300\n",
       f + " line 1: open_risk_seconds must be at most 3600 (an hour), not 1e300"},
      {"open P&L read interval below zero", "open_risk_seconds: -1\n",
       f + " line 1: open_risk_seconds must be 0 (off) or at least 1, not -1"},
      {"open P&L read interval in words", "open_risk_seconds: often\n",
       f + " line 1: open_risk_seconds must be 0 (off) or at least 1, not 'often'"},
      {"open P&L read interval as a list", "open_risk_seconds: [2]\n",
       f + " line 1: open_risk_seconds must be 0 (off) or at least 1, not [2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("config.yaml", c.yaml);
    // The listing is taken after config.yaml is written, so any difference later comes from the
    // load itself.
    const auto before = dir.names();
    try {
      // Credentials are requested and a full set is in the environment, so the broken text is the
      // only thing wrong with the start.
      load_config(path, /*need_creds=*/true);
      ADD_FAILURE() << "loaded";
    } catch (const ConfigError& e) {
      std::string what = e.what();
      if (c.prefix_only) {
        EXPECT_THAT(what, ::testing::StartsWith(c.expected));
        // Something has to follow the prefix, otherwise a message that ends after the line number
        // would pass.
        EXPECT_GT(what.size(), c.expected.size());
      } else {
        EXPECT_EQ(what, c.expected);
      }
      // A YAML library's error text may span lines, so the single-line rule is checked on its own,
      // also for rows where only the prefix is compared.
      EXPECT_EQ(what.find('\n'), std::string::npos);
    }
    // Stands after the try block, so the folder is compared whether the load threw or not.
    EXPECT_EQ(dir.names(), before);
  }
}

TEST_F(Loader, UnreadableConfigFile) {
  const auto missing = dir.path() / "nope.yaml";
  try {
    load_config(missing);
    ADD_FAILURE() << "loaded";
  } catch (const ConfigError& e) {
    // The system's reason comes first and the failed action follows in brackets. The missing file
    // has no line number to report, so the path is followed by a colon at once.
    EXPECT_EQ(std::string(e.what()), missing.string() + ": No such file or directory (cannot read the file)");
  }
  // A folder does exist under this name, so the failure comes from reading it and not from a
  // missing path. It has to reach the caller as the same exception type.
  std::filesystem::create_directory(dir.path() / "folder.yaml");
  EXPECT_THROW(load_config(dir.path() / "folder.yaml"), ConfigError);
}

TEST_F(Loader, RelativePathIsShownAsPassed) {
  const auto cwd = std::filesystem::current_path();
  // The bare file name below is resolved against the working directory, which therefore has to be
  // the temporary folder during the load.
  std::filesystem::current_path(dir.path());
  dir.write("config.yaml", "- a\n");
  try {
    load_config("config.yaml");
    ADD_FAILURE() << "loaded";
  } catch (const ConfigError& e) {
    // The message shows the name exactly as given. Had the loader made the path absolute first,
    // the temporary folder would appear in front of it.
    EXPECT_STREQ(e.what(), "config.yaml is not a YAML mapping");
  }
  // The working directory belongs to the whole process, so it is put back for later tests and
  // before the fixture removes its folder.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace halvora
