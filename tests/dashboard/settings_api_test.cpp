// The settings endpoints: rules (global and per account), coach settings and structure, applied to the
// live configuration and written back into config.yaml and account_rules.json.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "app/child_process.h"
#include "dashboard/server.h"
#include "dashboard/server_test_client.h"
#include "dashboard/settings_api.h"
#include "engine/engine_harness.h"
#include "support/log_capture.h"
#include "platform/files.h"
#include "support/run_async.h"

namespace halvora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Harness;
using testing::LogCapture;
using test_support::TempDir;

// Sends hand-built requests straight to the endpoint functions, and in the last test over HTTP
// through a UIServer. A SettingsContext gives the endpoints the harness's configuration and
// engine, a callback that counts pushes, and the voice check. The tests then compare the live
// `h.cfg`, the text on disk and `pushes`. A refused request must leave all three alone; an
// accepted one changes the live configuration and pushes even when the file cannot be written,
// which the reply reports as "saved": false. The YAML is only written to disk, never loaded into
// `h.cfg`, so the two may start with different values.
constexpr const char* CONFIG =
    "rules:\n"
    "  daily_loss_limit: 300   # hard stop\n"
    "  max_trades_per_day: 9\n"
    "  max_consecutive_losses: 3\n"
    "  cooldown_minutes: 15\n"
    "  revenge_window_seconds: 180\n"
    "  max_contracts: 5\n"
    "\n"
    "# when I trade\n"
    "session_windows:\n"
    "  - name: RTH\n"
    "    days: [Mon, Tue, Wed, Thu, Fri]\n"
    "    start: \"09:30\"\n"
    "    end: \"16:00\"\n"
    "\n"
    "# Dollars per point\n"
    "instruments:\n"
    "  NQ:\n"
    "    multiplier: 20\n"
    "\n"
    "alerts:\n"
    "  voice: true\n"
    "  voice_name: \"\"\n"
    "\n"
    "accounts:\n"
    "  - match: \"50K\"\n"
    "    start_balance: 50000\n"
    "    max_drawdown: 2500\n"
    "\n"
    "coach:\n"
    "  tone: blunt  # firm, blunt or brutal\n"
    "  opacity: 100\n"
    "  edge: soft\n";

// The live configuration, its file and a count of pushes, with the three endpoints to call.
class Settings : public ::testing::Test {
 protected:
  // Each test gets its own config.yaml in a temporary directory. The endpoints find it through
  // source_path, and account_rules.json is expected beside it.
  explicit Settings(const std::string& yaml = CONFIG) {
    h.cfg.source_path = dir / "config.yaml";
    test_support::write_text(*h.cfg.source_path, yaml);
    // Accepts exactly two names, so the voice tests do not depend on what the machine has
    // installed.
    known_voice = [this](std::string name) -> boost::asio::awaitable<bool> {
      co_return name == "Samantha" || name == "Daniel (Enhanced)";
    };
    // The context works on `h.cfg` itself, not on a copy, which is why the tests can read the
    // results there. It is shared because the coach endpoint takes it as a shared pointer, while
    // the others take a reference.
    ctx = std::make_shared<SettingsContext>(SettingsContext{h.cfg, h.engine, [this] { ++pushes; }, known_voice});
  }

  // The headers are left empty: these direct calls do not go through the server's origin check,
  // which the last test covers.
  static HttpRequest post(const std::string& path, const std::string& body) { return {"POST", path, {}, body}; }
  HttpResponse rules(const std::string& body) { return api_rules(post("/api/rules", body), *ctx); }
  HttpResponse structure(const std::string& body) { return api_structure(post("/api/structure", body), *ctx); }
  // The coach endpoint is a coroutine, as it may have to await the voice check. Running it to its
  // end on a private loop lets tests call it like the other two.
  HttpResponse coach(const std::string& body) {
    boost::asio::io_context io;
    return testing::run_to_end(io, api_coach(post("/api/coach", body), ctx));
  }
  static ojson json_of(const HttpResponse& r) { return ojson::parse(r.body); }
  // Gives an empty string when the reply has no "error", so a comparison fails readably instead of
  // throwing.
  static std::string error_of(const HttpResponse& r) { return json_of(r).value("error", ""); }
  std::string file() const { return read_file(*h.cfg.source_path); }
  std::string overrides_file() const { return read_file(dir / "account_rules.json"); }

  // Declared first and so destroyed last, after everything that may still refer to files in it.
  TempDir dir;
  Harness h;
  VoiceCheck known_voice;
  std::shared_ptr<SettingsContext> ctx;
  int pushes = 0;
};

// Numbers may come as JSON numbers or as text, but text for a whole-number field has to be whole:
// "2.5" is refused, whereas an unquoted 9.7 is accepted elsewhere and cut to 9. Booleans and null
// are not numbers, and text that is infinite, NaN or overflows is refused as well.
TEST_F(Settings, RulesAreCheckedBeforeAnythingChanges) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{}", "no valid rule fields"},
      {R"({"account": "50K"})", "no valid rule fields"},
      {R"({"daily_loss_limit": 0})", "daily_loss_limit out of range (1\u20131000000)"},
      {R"({"daily_loss_limit": 1000000.5})", "daily_loss_limit out of range (1\u20131000000)"},
      {R"({"max_contracts": "abc"})", "max_contracts must be a number"},
      {R"({"max_contracts": "2.5"})", "max_contracts must be a number"},
      {R"({"max_contracts": true})", "max_contracts must be a number"},
      {R"({"max_contracts": null})", "max_contracts must be a number"},
      {R"({"max_contracts": 0.9})", "max_contracts out of range (1\u201310000)"},
      {R"({"revenge_window_seconds": 3601})", "revenge_window_seconds out of range (0\u20133600)"},
      {R"({"cooldown_minutes": -1})", "cooldown_minutes out of range (0\u20131440)"},
      {R"({"max_trades_per_day": 1e300})", "max_trades_per_day out of range (1\u20131000)"},
      {R"({"daily_loss_limit": "inf"})", "daily_loss_limit must be a number"},
      {R"({"daily_loss_limit": "nan"})", "daily_loss_limit must be a number"},
      {R"({"daily_loss_limit": "1e999"})", "daily_loss_limit must be a number"},
      {R"({"max_contracts": "1e999"})", "max_contracts must be a number"},
      {R"({"daily_loss_limit": 1e999})", nullptr},  // not a finite number either way
      // The first failing field in table order speaks; the valid one before it is not applied.
      {R"({"max_contracts": "abc", "cooldown_minutes": 20, "daily_loss_limit": 0})",
       "daily_loss_limit out of range (1\u20131000000)"},
      {R"({"cooldown_minutes": 20, "max_contracts": "abc"})", "max_contracts must be a number"},
      {R"({"reset_override": true, "account": "50K", "max_contracts": "x"})", "max_contracts must be a number"},
      {"not json", "invalid JSON"},
      {"[1, 2]", "invalid JSON"},
  };
  // An existing override gives the account rows something to lose: the refused reset at the end of
  // the table must leave it in place.
  h.cfg.account_rule_overrides = {{"50K", {{"max_contracts", 2}}}};
  const Rules before = h.cfg.rules;
  const std::string text = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = rules(c.body);
    EXPECT_EQ(r.status, 400);
    // A row without an error text checks the status only.
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error);
    }
    EXPECT_EQ(h.cfg.rules, before);
    EXPECT_EQ(h.cfg.account_rule_overrides, ojson({{"50K", {{"max_contracts", 2}}}}));
  }
  // Checked once after all rows, so a write or push by any one of them would show here.
  EXPECT_EQ(file(), text);
  EXPECT_EQ(pushes, 0);
}

TEST_F(Settings, GlobalRulesApplyAndRewriteTheirLines) {
  // Three ways to give a number: 9.7 is cut to 9 for a whole-number rule, "812.5" keeps its
  // fraction because the loss limit is a double, and " 20 " is trimmed first.
  const auto r = rules(R"({"max_trades_per_day": 9.7, "daily_loss_limit": "812.5", "cooldown_minutes": " 20 "})");
  ASSERT_EQ(r.status, 200);
  const auto body = json_of(r);
  EXPECT_EQ(body["saved"], true);
  EXPECT_EQ(body["rules"]["max_trades_per_day"], 9);
  EXPECT_EQ(h.cfg.rules.max_trades_per_day, 9);
  EXPECT_EQ(h.cfg.rules.daily_loss_limit, 812.5);
  EXPECT_EQ(h.cfg.rules.cooldown_minutes, 20);
  std::string expected = CONFIG;
  // Only the three digits are swapped, so the spaces and the trailing comment must survive the
  // rewrite.
  expected.replace(expected.find("300   #"), 3, "812.5");
  // The file already says 9 and the cut value is 9 too, so this line stays as it was.
  expected.replace(expected.find("max_trades_per_day: 9"), 21, "max_trades_per_day: 9");
  expected.replace(expected.find("cooldown_minutes: 15"), 20, "cooldown_minutes: 20");
  EXPECT_EQ(file(), expected);
  // Three fields in one request make one push.
  EXPECT_EQ(pushes, 1);
}

TEST_F(Settings, AccountOverridesReplaceAsAWholeAndReset) {
  // The account name is trimmed before it is stored, so this and the next request address the same
  // "50K" entry.
  ASSERT_EQ(rules(R"({"account": " 50K ", "daily_loss_limit": 400})").status, 200);
  const auto r = rules(R"({"account": "50K", "cooldown_minutes": 20})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["saved"], true);
  // The second request does not merge: the loss limit of 400 from the first is gone, and
  // rules_for() below falls back to the global limit for it.
  EXPECT_EQ(h.cfg.account_rule_overrides, ojson({{"50K", {{"cooldown_minutes", 20}}}}));
  EXPECT_EQ(overrides_file(), "{\n  \"50K\": {\n    \"cooldown_minutes\": 20\n  }\n}\n");
  // The override applies to an account whose name contains the stored text, not just to an equal
  // name.
  EXPECT_EQ(h.cfg.rules_for("Apex 50K 01").cooldown_minutes, 20);
  EXPECT_EQ(h.cfg.rules_for("Apex 50K 01").daily_loss_limit, h.cfg.rules.daily_loss_limit);
  EXPECT_EQ(pushes, 2);

  // Only a name stored exactly so is reset; anything else replies saved and changes nothing.
  for (const char* body : {R"({"account": "50k", "reset_override": true})", R"({"reset_override": true})"}) {
    SCOPED_TRACE(body);
    const auto same = rules(body);
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(json_of(same)["saved"], true);
    EXPECT_EQ(h.cfg.account_rule_overrides.size(), 1u);
  }
  // Still two: a reset that finds nothing to remove does not push.
  EXPECT_EQ(pushes, 2);
  const auto reset = rules(R"({"account": "50K", "reset_override": true})");
  EXPECT_EQ(json_of(reset)["saved"], true);
  EXPECT_EQ(h.cfg.account_rule_overrides, ojson::object());
  // Removing the last override leaves an empty object in the file rather than deleting the file.
  EXPECT_EQ(overrides_file(), "{}\n");
  EXPECT_EQ(pushes, 3);
}

TEST_F(Settings, ARuleChangeJudgesTheNextFill) {
  h.cfg.rules.max_contracts = 5;
  EXPECT_THAT(testing::keys(h.buy(2, 20000, "10:00")), IsEmpty());
  ASSERT_EQ(rules(R"({"max_contracts": 2})").status, 200);
  // This fill takes the position from 2 to 3 contracts. That is over the new limit of 2 but within
  // the old 5, so the alert shows that the engine uses the changed rule without a restart.
  const auto keys = testing::keys(h.buy(1, 20001, "10:01"));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_THAT(keys[0], ::testing::StartsWith("oversize:"));
}

TEST_F(Settings, CoachTakesWhatItAcceptsAndIgnoresTheRest) {
  // Each field has its own leniency: 0 counts as false, the voice name is trimmed, "STRONG" is
  // lowered, and 12.9 is raised to the minimum opacity of 30. The unknown field does not spoil the
  // request.
  const auto r = coach(R"({"tone": "brutal", "speak": 0, "voice_name": "  Samantha  ", "edge": "STRONG",
                          "opacity": 12.9, "unknown": 1})");
  ASSERT_EQ(r.status, 200);
  const auto body = json_of(r);
  EXPECT_EQ(body["saved"], true);
  // The voice name is not part of this reply object, so it is checked in the configuration
  // instead.
  EXPECT_EQ(body["coach"], ojson({{"tone", "brutal"}, {"speak", false}, {"opacity", 30}, {"edge", "strong"}}));
  EXPECT_EQ(h.cfg.alerts.voice_name, "Samantha");
  EXPECT_THAT(file(), HasSubstr("  tone: brutal  # firm, blunt or brutal\n  opacity: 30\n  edge: strong\n"));
  // "speak" and the voice name belong to the alerts section of the file, although they arrive
  // through the coach endpoint.
  EXPECT_THAT(file(), HasSubstr("  voice: false\n  voice_name: Samantha\n"));

  // Unacceptable values are ignored; with nothing left there is nothing to change.
  const std::string text = file();
  // Sent one at a time, so each value is the only candidate for a change. "Firm" shows that the
  // tone, unlike the edge, has to match in case; "Zarvox" fails the fixture's voice check.
  for (const char* ignored : {R"({"tone": "Firm"})", R"({"edge": "hard"})", R"({"voice_name": "Zarvox"})",
                              R"({"opacity": "abc"})", R"({"opacity": "inf"})", R"({"opacity": true})",
                              R"({"accounts": "50K"})", "{}"}) {
    SCOPED_TRACE(ignored);
    const auto refused = coach(ignored);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused), "nothing to change");
  }
  EXPECT_EQ(file(), text);
  EXPECT_EQ(h.cfg.tone, "brutal");

  // An empty or null name is the system voice; 60 characters at most.
  ASSERT_EQ(coach(R"({"voice_name": null, "opacity": "85"})").status, 200);
  EXPECT_EQ(h.cfg.alerts.voice_name, "");
  EXPECT_EQ(h.cfg.opacity, 85);
}

TEST_F(Settings, CoachRowRejectionChangesNothing) {
  // Unlike an unacceptable tone, a bad account row is not skipped: it refuses the whole request,
  // including the valid tone and speak before it.
  const auto r = coach(R"({"tone": "brutal", "speak": false, "accounts": [{"match": "", "start_balance": 1}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "bad account row '': match, start balance and drawdown are required");
  EXPECT_EQ(h.cfg.tone, "firm");  // the harness's own tone: untouched
  EXPECT_TRUE(h.cfg.alerts.voice);
  EXPECT_EQ(file(), CONFIG);
  EXPECT_EQ(pushes, 0);

  // The quotes in the name must be escaped in the YAML, or the file could not be read back. The
  // balance given as text is written as a plain number, and a trailing of 0 becomes false.
  const auto ok = coach(R"({"accounts": [{"match": "the \"A\" team", "start_balance": "50000", "max_drawdown": 2000,
                                          "trailing": 0}]})");
  ASSERT_EQ(ok.status, 200);
  ASSERT_EQ(h.cfg.account_risks.size(), 1u);
  EXPECT_FALSE(h.cfg.account_risks[0].trailing);
  EXPECT_THAT(file(), HasSubstr("accounts:\n  - match: \"the \\\"A\\\" team\"\n    start_balance: 50000\n"));
}

// The file has no coach section, so there is no tone line to rewrite.
class SettingsWithoutCoach : public Settings {
 protected:
  SettingsWithoutCoach() : Settings("rules:\n  max_contracts: 5\n") {}
};

TEST_F(SettingsWithoutCoach, ToneAppliesButIsNotSaved) {
  LogCapture log("kestrin.ui", spdlog::level::warn);
  // The harness's tone is already "firm", yet the request still counts as a change: it replies 200
  // and pushes.
  const auto r = coach(R"({"tone": "firm"})");
  ASSERT_EQ(r.status, 200);
  // A missing coach line is not added to the file; the change lives in memory only, and the log
  // names the setting that was not kept.
  EXPECT_EQ(json_of(r)["saved"], false);
  EXPECT_EQ(h.cfg.tone, "firm");
  EXPECT_THAT(log.warnings(), ElementsAre("settings not found in config.yaml, not persisted: tone"));
  EXPECT_EQ(pushes, 1);
}

// The setting as the shipped file has it: at the top level, with a comment above and after it.
constexpr const char* OPEN_RISK_CONFIG =
    "feed: stream\n"
    "\n"
    "# While a position is open, how often to read its open P&L.\n"
    "open_risk_seconds: 2  # 0 = off\n"
    "\n"
    "rules:\n"
    "  max_contracts: 5\n";

class SettingsOpenRisk : public Settings {
 protected:
  SettingsOpenRisk() : Settings(OPEN_RISK_CONFIG) {}
  HttpResponse open_risk(const std::string& body) { return api_open_risk(post("/api/open-risk", body), *ctx); }
};

// Accepted values are 0, or 1 to 3600. The rows sit just outside these limits, such as 0.99 and
// 3601, and the messages repeat the refused value.
TEST_F(SettingsOpenRisk, RefusalsChangeAndWriteNothing) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{}", "nothing to change"},
      {R"({"max_contracts": 2})", "nothing to change"},
      {R"({"open_risk_seconds": "abc"})", "open_risk_seconds must be a number"},
      {R"({"open_risk_seconds": true})", "open_risk_seconds must be a number"},
      {R"({"open_risk_seconds": null})", "open_risk_seconds must be a number"},
      {R"({"open_risk_seconds": "inf"})", "open_risk_seconds must be a number"},
      {R"({"open_risk_seconds": 0.5})", "open_risk_seconds must be 0 (off) or at least 1, not 0.5"},
      {R"({"open_risk_seconds": "0.99"})", "open_risk_seconds must be 0 (off) or at least 1, not 0.99"},
      {R"({"open_risk_seconds": -1})", "open_risk_seconds must be 0 (off) or at least 1, not -1"},
      {R"({"open_risk_seconds": 3601})", "open_risk_seconds must be at most 3600 (an hour), not 3601"},
      {"not json", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = open_risk(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
    // 2 is the harness's starting value, so this holds only if no earlier row changed it either.
    EXPECT_EQ(h.cfg.open_risk_seconds, 2);
  }
  EXPECT_EQ(file(), OPEN_RISK_CONFIG);
  EXPECT_EQ(pushes, 0);
}

TEST_F(SettingsOpenRisk, AValueAppliesAtOnceAndRewritesOnlyItsLine) {
  struct Case {
    const char* body;
    double seconds;
    const char* line;
  } cases[] = {
      {R"({"open_risk_seconds": 5})", 5, "open_risk_seconds: 5  # 0 = off"},
      {R"({"open_risk_seconds": " 1.5 "})", 1.5, "open_risk_seconds: 1.5  # 0 = off"},
      {R"({"open_risk_seconds": -0.0})", 0, "open_risk_seconds: 0  # 0 = off"},
  };
  // The rows share one fixture, so each request starts from the file and push count the previous
  // one left.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = open_risk(c.body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r), ojson({{"ok", true}, {"saved", true}, {"open_risk_seconds", c.seconds}}));
    EXPECT_EQ(h.cfg.open_risk_seconds, c.seconds);
    // Built from the original text every time: after each row, the file must differ from the first
    // version in this one line only. " 1.5 " is trimmed, and -0.0 is written as 0 without a sign.
    std::string expected = OPEN_RISK_CONFIG;
    expected.replace(expected.find("open_risk_seconds: 2  # 0 = off"), 31, c.line);
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(pushes, ++n);
  }
}

TEST_F(SettingsWithoutCoach, OpenRiskLineIsAddedToAnOlderFileAndAMissingFileKeepsTheLiveChange) {
  const auto r = api_open_risk(post("/api/open-risk", R"({"open_risk_seconds": 3})"), *ctx);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["saved"], true);
  // Unlike the coach's tone, this setting is added when the file lacks it: as a new top-level line
  // at the end, after a blank one.
  EXPECT_EQ(file(), "rules:\n  max_contracts: 5\n\nopen_risk_seconds: 3\n");

  // With the file gone, the next change still applies live and pushes, but it must not create a
  // new file holding nothing but this setting.
  std::filesystem::remove(*h.cfg.source_path);
  // Created after the first request, so only warnings from the failing write are counted.
  LogCapture log("kestrin.ui", spdlog::level::warn);
  const auto gone = api_open_risk(post("/api/open-risk", R"({"open_risk_seconds": 0})"), *ctx);
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(json_of(gone)["saved"], false);
  EXPECT_EQ(h.cfg.open_risk_seconds, 0);
  EXPECT_FALSE(std::filesystem::exists(*h.cfg.source_path));
  ASSERT_EQ(log.warnings().size(), 1u);
  // Only the start is compared, because the rest describes the failure itself.
  EXPECT_THAT(log.warnings()[0], ::testing::StartsWith("could not persist open_risk_seconds: "));
  EXPECT_EQ(pushes, 2);
}

// Values are normalised before they are judged: "9:30" equals "09:30", so that window is empty,
// and an unknown weekday is dropped, which leaves no days. Instrument names are trimmed and put in
// capitals for the message, while a window's name is quoted as it was sent; a missing or blank
// name shows as '?'.
TEST_F(Settings, StructureRejectsAndNamesTheFirstBadEntry) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"session_windows": [{"name": "A", "days": ["Mon"], "start": "9:30", "end": "09:30"}]})",
       "bad session window 'A': empty days or start >= end"},
      {R"({"session_windows": [{"name": "A", "days": ["Funday"], "start": "9", "end": "10"}]})",
       "bad session window 'A': empty days or start >= end"},
      {R"({"session_windows": [{"days": ["Mon"], "start": "25:00", "end": "26:00"}]})",
       "bad session window '?': start '25:00' is not a time of day like 09:30"},
      {R"({"session_windows": [{"name": "B", "days": ["Mon"], "start": "9", "end": "x"}]})",
       "bad session window 'B': end 'x' is not a time of day like 09:30"},
      {R"({"session_windows": [{"name": " NY #2 ", "days": ["Mon"], "start": "9", "end": "10",
                                "timezone": "Mars/Base"}]})",
       "bad session window ' NY #2 ': unknown time zone 'Mars/Base'"},
      {R"({"session_windows": ["Mon"]})", "bad session window '?': not a session window"},
      {R"({"instruments": {}})", "at least one instrument is required"},
      {R"({"instruments": {"nq": 0}})", "instrument NQ: multiplier must be a positive number"},
      {R"({"instruments": {"es": "inf"}})", "instrument ES: multiplier must be a positive number"},
      {R"({"instruments": {"es": 1000001}})", "instrument ES: multiplier must be a positive number"},
      {R"({"instruments": {"  ": 2}})", "instrument ?: multiplier must be a positive number"},
      {R"({"instruments": {"cl": true}})", "instrument CL: multiplier must be a positive number"},
      {R"({"accounts": [{"match": "50K", "start_balance": 50000}]})",
       "bad account row '50K': match, start balance and drawdown are required"},
      {R"({"accounts": [{"start_balance": 1, "max_drawdown": 1}]})",
       "bad account row '?': match, start balance and drawdown are required"},
      {R"({"accounts": [{"match": "X", "start_balance": "nan", "max_drawdown": 1}]})",
       "bad account row 'X': start_balance 'nan' is not a number"},
      {R"({"session_windows": "Mon", "other": 1})", "nothing to change"},
      // A later bad section: the good one before it is not applied either.
      {R"({"session_windows": [{"name": "Early", "days": ["Mon"], "start": "8", "end": "9"}],
           "instruments": {"nq": -1}})",
       "instrument NQ: multiplier must be a positive number"},
      {R"({"instruments": {"ES": 50}, "accounts": [{"match": "X"}]})",
       "bad account row 'X': match, start balance and drawdown are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = structure(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
    // One window named RTH, three instruments and no account risks are what the harness starts
    // with. The rows with a good section before a bad one depend on this check, as a partial
    // change would show here.
    ASSERT_EQ(h.cfg.session_windows.size(), 1u);
    EXPECT_EQ(h.cfg.session_windows[0].name, "RTH");
    EXPECT_EQ(h.cfg.instruments.size(), 3u);
    EXPECT_THAT(h.cfg.account_risks, IsEmpty());
  }
  EXPECT_EQ(file(), CONFIG);
  EXPECT_EQ(pushes, 0);
}

TEST_F(Settings, StructureReplacesTheSectionsAndTheirBlocks) {
  const std::vector<SessionWindow>* windows = &h.cfg.session_windows;
  // Days are put in week order, with the repeated Mon and unknown Xyz dropped. Seconds are cut, so
  // 10:15:59 becomes 10:15, and " 13 : 05" is read as 13:05. " nq " and "NQ" are one instrument:
  // the later 21 wins but keeps the first one's place.
  const auto r = structure(R"({
    "session_windows": [{"name": "NY #2", "days": ["Fri", "Mon", "Mon", "Xyz"], "start": "9", "end": "10:15:59",
                         "timezone": " Europe/London "},
                        {"name": "", "days": ["Tue"], "start": " 13 : 05", "end": "14"}],
    "instruments": {" nq ": 20, "mnq": "2", "NQ": 21},
    "accounts": []})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = json_of(r);
  EXPECT_EQ(body["saved"], true);
  EXPECT_EQ(body["structure"]["session_windows"][0],
            ojson({{"name", "NY #2"}, {"days", {"Mon", "Fri"}}, {"start", "09:00"}, {"end", "10:15"},
                   {"timezone", "Europe/London"}}));
  // An empty name is replaced by a default instead of being refused.
  EXPECT_EQ(body["structure"]["session_windows"][1]["name"], "session");
  EXPECT_EQ(body["structure"]["instruments"], ojson({{"NQ", 21}, {"MNQ", 2}}));
  EXPECT_EQ(&h.cfg.session_windows, windows);
  // The contract code must find MNQ and its 2, not the 21 of NQ, whose name it also contains.
  EXPECT_EQ(h.cfg.multiplier_for("MNQU6"), 2);
  // The three sections are replaced as blocks, while the other sections and the comments between
  // them stay exactly as they were. "NY #2" is quoted because an unquoted " #" starts a comment in
  // YAML.
  EXPECT_EQ(file(),
            "rules:\n"
            "  daily_loss_limit: 300   # hard stop\n"
            "  max_trades_per_day: 9\n"
            "  max_consecutive_losses: 3\n"
            "  cooldown_minutes: 15\n"
            "  revenge_window_seconds: 180\n"
            "  max_contracts: 5\n"
            "\n"
            "# when I trade\n"
            "session_windows:\n"
            "  - name: \"NY #2\"\n"
            "    timezone: Europe/London\n"
            "    days: [Mon, Fri]\n"
            "    start: \"09:00\"\n"
            "    end: \"10:15\"\n"
            "  - name: session\n"
            "    days: [Tue]\n"
            "    start: \"13:05\"\n"
            "    end: \"14:00\"\n"
            "\n"
            "# Dollars per point\n"
            "instruments:\n"
            "  NQ:  { multiplier: 21 }\n"
            "  MNQ: { multiplier: 2 }\n"
            "\n"
            "alerts:\n"
            "  voice: true\n"
            "  voice_name: \"\"\n"
            "\n"
            "accounts: []\n"
            "\n"
            "coach:\n"
            "  tone: blunt  # firm, blunt or brutal\n"
            "  opacity: 100\n"
            "  edge: soft\n");
  EXPECT_EQ(pushes, 1);
}

TEST_F(Settings, AFailedWriteKeepsTheLiveChange) {
  std::filesystem::remove(*h.cfg.source_path);
  const auto r = structure(R"({"instruments": {"ES": 50}})");
  ASSERT_EQ(r.status, 200);
  // The failed write shows only in "saved"; the status stays 200 because the change is in force.
  EXPECT_EQ(json_of(r)["saved"], false);
  EXPECT_EQ(h.cfg.instruments, (std::vector<std::pair<std::string, double>>{{"ES", 50}}));
  EXPECT_EQ(pushes, 1);
}

TEST_F(Settings, OverHttpForeignPagesAreRefusedAndOwnPagesServed) {
  namespace asio = boost::asio;
  UiOptions options;
  options.port = 0;
  options.page = "<html></html>";
  UIServer ui(h.engine, h.cfg, "replay", options);
  // The server builds on its own voice check unless given one; with the fixture's, "Samantha" is
  // accepted on every machine.
  ui.known_voice = known_voice;
  // The same four requests are sent twice, so the Origin header is the only difference between
  // refusal and success.
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"/api/rules", R"({"max_contracts": 2})"},
      {"/api/coach", R"({"tone": "brutal", "voice_name": "Samantha"})"},
      {"/api/structure", R"({"instruments": {"ES": 50}})"},
      {"/api/open-risk", R"({"open_risk_seconds": 4})"},
  };
  const Rules rules_before = h.cfg.rules;
  testing::run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ui.start(ex);
    // Read after start(), since with port 0 the system chooses the port when the listener opens.
    const int port = ui.port();
    const testing::Headers foreign = {{"Origin", "https://evil.example"}};
    for (const auto& post : posts) {
      SCOPED_TRACE(post.first);
      auto r = co_await testing::http_request(port, "POST", post.first, foreign, post.second);
      EXPECT_EQ(r.status, 403);
    }
    // Checked before the page's own requests are sent, as those change the same settings.
    EXPECT_EQ(h.cfg.rules, rules_before);
    EXPECT_EQ(h.cfg.tone, "firm");
    EXPECT_EQ(h.cfg.instruments.size(), 3u);
    EXPECT_EQ(h.cfg.open_risk_seconds, 2);
    EXPECT_EQ(file(), CONFIG);

    // The origin has to carry the port actually in use to count as the server's own page.
    const testing::Headers own = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    for (const auto& post : posts) {
      SCOPED_TRACE(post.first);
      auto r = co_await testing::http_request(port, "POST", post.first, own, post.second);
      EXPECT_EQ(r.status, 200);
      // This includes the open-risk setting, which the file lacks at first and which is therefore
      // added.
      EXPECT_EQ(ojson::parse(r.body)["saved"], true);
    }
    EXPECT_EQ(h.cfg.rules.max_contracts, 2);
    EXPECT_EQ(h.cfg.tone, "brutal");
    EXPECT_EQ(h.cfg.alerts.voice_name, "Samantha");
    EXPECT_EQ(h.cfg.instruments.size(), 1u);
    EXPECT_EQ(h.cfg.open_risk_seconds, 4);
    // Stopped inside the body, while the loop still runs and can finish the server's work before
    // `ui` is destroyed.
    co_await ui.stop();
  });
}

}  // namespace
}  // namespace halvora
