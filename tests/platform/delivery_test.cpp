/*
 * Pins the exact program and arguments built for speaking a line or showing a banner on each
 * platform, without starting anything. Each test runs a table of rows through speech_command() or
 * banner_command() and compares the whole Command, so a changed order fails as surely as a wrong
 * value. The text travels as an argument of its own, so the rows look at what the receiving tool
 * could misread: leading dashes, AppleScript quoting and notification markup. macOS scripts are
 * also read back into plain strings and compared with the input.
 */
#include "platform/delivery.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

using Args = std::vector<std::string>;

TEST(SpeechCommandTest, ArgumentLists) {
  struct Case {
    std::string name;
    DeliveryPlatform platform;
    // An empty voice_name leaves out the -v pair altogether.
    std::string line, voice_name;
    bool critical;
    Command expected;
  };
  // The two platforms guard against leading dashes differently. On Linux "--" ends the options and
  // "-5 dollars" stays whole; the macOS list has no such marker, so the dashes are dropped and
  // "--o /tmp/x Stop." becomes "o /tmp/x Stop.". A rate appears only in critical rows.
  const std::vector<Case> cases = {
      {"mac plain", DeliveryPlatform::mac, "Step away.", "", false, {"say", {"Step away."}}},
      {"mac named voice", DeliveryPlatform::mac, "Step away.", "Samantha", false,
       {"say", {"-v", "Samantha", "Step away."}}},
      {"mac critical", DeliveryPlatform::mac, "Stop now.", "", true, {"say", {"-r", "175", "Stop now."}}},
      {"mac voice then rate", DeliveryPlatform::mac, "Stop now.", "Alex", true,
       {"say", {"-v", "Alex", "-r", "175", "Stop now."}}},
      {"linux plain", DeliveryPlatform::linux_desktop, "Step away.", "", false,
       {"espeak-ng", {"--", "Step away."}}},
      {"linux voice and faster rate", DeliveryPlatform::linux_desktop, "Stop now.", "en-us", true,
       {"espeak-ng", {"-v", "en-us", "-s", "200", "--", "Stop now."}}},
      {"linux line that looks like an option", DeliveryPlatform::linux_desktop, "-5 dollars", "", false,
       {"espeak-ng", {"--", "-5 dollars"}}},
      {"mac line that looks like an option", DeliveryPlatform::mac, "--o /tmp/x Stop.", "", false,
       {"say", {"o /tmp/x Stop."}}},
      {"quotes stay one argument", DeliveryPlatform::mac, R"(He said "stop"; rm -rf ~)", "", false,
       {"say", {R"(He said "stop"; rm -rf ~)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speech_command(c.platform, c.line, c.voice_name, c.critical), c.expected);
  }
}

// Reads back the string literals of an AppleScript text, undoing its escapes; fails on a literal
// that is never closed, so a badly escaped script shows up as a wrong or missing literal.
std::vector<std::string> applescript_literals(const std::string& script) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '"') continue;
    std::string lit;
    // Starts behind the opening quote and has no end condition, because running out of text is
    // handled inside as a failure.
    for (++i;; ++i) {
      if (i >= script.size()) {
        ADD_FAILURE() << "unterminated string in " << script;
        return out;
      }
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // literal: a\\\"b reads back as a\"b.
      if (script[i] == '\\' && i + 1 < script.size()) {
        lit += script[++i];
      } else if (script[i] == '"') {
        break;
      } else {
        lit += script[i];
      }
    }
    out.push_back(lit);
  }
  return out;
}

TEST(BannerCommandTest, MacScriptsAreWellFormed) {
  struct Case {
    std::string name;
    std::string message, rule;
    bool critical;
    std::string expected_script;
  };
  const std::vector<Case> cases = {
      {"plain", "Trade 10 of 9.", "Overtrading", false,
       R"(display notification "Trade 10 of 9." with title "Halvora" subtitle "Overtrading")"},
      {"critical adds the sound", "Limit hit.", "Daily loss limit", true,
       R"(display notification "Limit hit." with title "Halvora" subtitle "Daily loss limit" sound name "Sosumi")"},
      {"double quotes", R"(Say "no")", R"(Rule "x")", false,
       R"(display notification "Say \"no\"" with title "Halvora" subtitle "Rule \"x\"")"},
      {"backslashes doubled", R"(C:\temp\)", "R", false,
       R"(display notification "C:\\temp\\" with title "Halvora" subtitle "R")"},
      {"backslash before a quote", R"(a\"b)", "R", false,
       R"(display notification "a\\\"b" with title "Halvora" subtitle "R")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = banner_command(DeliveryPlatform::mac, c.message, c.rule, c.critical);
    // Stops the test on a mismatch, so args[1] below is known to exist.
    ASSERT_EQ(cmd, (Command{"osascript", {"-e", c.expected_script}}));
    auto literals = applescript_literals(cmd.args[1]);
    Args expected_literals = {c.message, "Halvora", c.rule};
    // The sound name is a quoted string too, so a critical script holds four literals instead of
    // three.
    if (c.critical) expected_literals.push_back("Sosumi");
    // Checks the escaping from the other side: what AppleScript would read must equal the original
    // message and rule.
    EXPECT_EQ(literals, expected_literals);
  }
}

TEST(BannerCommandTest, LinuxArgumentLists) {
  struct Case {
    std::string name;
    std::string message, rule;
    bool critical;
    // The rule comes before the message, as notify-send takes the summary first and the body
    // second. Both stand behind "--", so "-rule" is not read as an option. In the markup row the
    // ampersand and angle brackets are each escaped once, while quotes and the apostrophe stay.
    Args expected;
  };
  const std::vector<Case> cases = {
      {"normal", "Trade 10 of 9.", "Overtrading", false,
       {"--app-name=Halvora", "--urgency=normal", "--", "Overtrading", "Trade 10 of 9."}},
      {"critical", "Limit hit.", "Daily loss limit", true,
       {"--app-name=Halvora", "--urgency=critical", "--", "Daily loss limit", "Limit hit."}},
      {"dashes and backslashes passed untouched", R"(-$50 \ ok)", "-rule", false,
       {"--app-name=Halvora", "--urgency=normal", "--", "-rule", R"(-$50 \ ok)"}},
      {"markup characters escaped", R"([R&D Eval] <b>"5" contracts</b> isn't ok)", "A&B <rule>", false,
       {"--app-name=Halvora", "--urgency=normal", "--", "A&amp;B &lt;rule&gt;",
        R"([R&amp;D Eval] &lt;b&gt;"5" contracts&lt;/b&gt; isn't ok)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(banner_command(DeliveryPlatform::linux_desktop, c.message, c.rule, c.critical),
              (Command{"notify-send", c.expected}));
  }
}

}  // namespace
}  // namespace halvora
