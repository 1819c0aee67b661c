/*
 * Feeds argument lists to the command line parser and checks the options, exit code and text that
 * come back, then checks how parsed options become run settings. The parse helper stands in for
 * main: it builds argv, captures both output streams and returns them with the outcome. The run
 * settings cases go through the same helper, so their arguments must first be accepted by the
 * parser. No program is started and no port is opened here.
 */
#include "app/cli.h"

#include <sstream>

#include <gtest/gtest.h>

namespace halvora {
namespace {

struct Parsed {
  CliOutcome outcome;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  // The program name takes slot 0, as in a real argv. It must go in before the pointers are
  // collected, since inserting moves the strings and would leave earlier c_str() pointers
  // dangling.
  args.insert(args.begin(), "halvora");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  return {outcome, out.str(), err.str()};
}

TEST(CliParse, ReadsEveryOptionAndItsDefault) {
  auto defaults = parse({});
  // ASSERT rather than EXPECT: the next line dereferences the optional, so the test has to stop
  // here if parsing was refused.
  ASSERT_TRUE(defaults.outcome.options);
  const CliOptions& d = *defaults.outcome.options;
  EXPECT_FALSE(d.config);
  EXPECT_FALSE(d.replay);
  EXPECT_FALSE(d.app || d.loop || d.mute || d.no_ui || d.widget || d.verbose);
  EXPECT_EQ(d.speed, 1.0);
  EXPECT_EQ(d.ui_port, 4741);

  auto all = parse({"--config", "/tmp/c.yaml", "--app", "--replay", "day.json", "--speed", "2.5", "--loop", "--mute",
                    "--no-ui", "--ui-port", "5000", "--widget", "-v"});
  ASSERT_TRUE(all.outcome.options) << all.err;
  const CliOptions& o = *all.outcome.options;
  EXPECT_EQ(o.config, std::filesystem::path("/tmp/c.yaml"));
  EXPECT_EQ(o.replay, std::filesystem::path("day.json"));
  // Exact comparison works because 2.5, like the default 1.0, has an exact binary form.
  EXPECT_EQ(o.speed, 2.5);
  EXPECT_EQ(o.ui_port, 5000);
  EXPECT_TRUE(o.app && o.loop && o.mute && o.no_ui && o.widget && o.verbose);
  EXPECT_TRUE(parse({"--verbose"}).outcome.options->verbose);
}

// A refusal leaves options empty, sets EXIT_USAGE and writes both the usage and the error to the
// error stream, so standard output stays empty. Port 70000 is a valid number but exceeds 65535,
// the highest TCP port.
TEST(CliParse, RefusesBadCommandLinesWithUsageAndStatus2) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"unknown option", {"--bogus"}},
      {"port not a number", {"--ui-port", "abc"}},
      {"port out of range", {"--ui-port", "70000"}},
      {"negative port", {"--ui-port", "-1"}},
      {"speed not a number", {"--speed", "fast"}},
      {"speed not finite", {"--speed", "nan"}},
      {"option without its value", {"--replay"}},
      {"stray argument", {"extra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.args);
    EXPECT_FALSE(p.outcome.options);
    EXPECT_EQ(p.outcome.exit_code, EXIT_USAGE);
    EXPECT_NE(p.err.find("Usage: halvora"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("halvora: error: "), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
  }
}

TEST(CliParse, HelpShowsDescriptionAndEveryHelpTextThenExits0) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    auto p = parse({flag});
    // Help also yields no options, so a caller tells it from a refusal by the exit code, and the
    // text goes to standard output.
    EXPECT_FALSE(p.outcome.options);
    EXPECT_EQ(p.outcome.exit_code, 0);
    for (std::string text : {"Kestrin — trading discipline daemon (advisory only)", "path to config.yaml",
                             "app mode: floating widget + live connection (the packaged-app default)",
                             "--replay FIXTURE", "replay a JSON fixture instead of connecting live",
                             "replay speed multiplier (default 1.0)", "repeat the replay forever (demo mode)",
                             "log alerts only — no voice, no notifications", "disable the web dashboard",
                             "dashboard port (default 4741)",
                             "open the always-on-top floating widget (compact layout)", "debug logging"}) {
      // Each text must appear unbroken, so a help line wrapped in the middle of one of these
      // phrases fails here.
      EXPECT_NE(p.out.find(text), std::string::npos) << "missing: " << text << "\n" << p.out;
    }
  }
}

TEST(RunSettings, DerivesModePortAndWidget) {
  // Dereferences the result at once, so each row may hold only arguments that parse. Port 0 is one
  // of them: the parser accepts it, and it becomes an empty ui_port later.
  auto opts = [](std::vector<std::string> args) { return *parse(args).outcome.options; };
  // frozen marks an installed copy, which turns on app mode unless a replay is asked for without
  // --app. App mode in turn wants the widget, so an installed run with --no-ui gives app_mode
  // true, no port and widget_wanted true, and is refused.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool frozen;
    RunSettings expected;
    bool refused;
  } cases[] = {
      {"development live", {}, false, {false, false, 4741, false}, false},
      {"custom port", {"--ui-port", "5001"}, false, {false, false, 5001, false}, false},
      {"no-ui drops the dashboard", {"--no-ui"}, false, {false, false, std::nullopt, false}, false},
      {"port 0 drops the dashboard", {"--ui-port", "0"}, false, {false, false, std::nullopt, false}, false},
      {"replay", {"--replay", "f.json"}, false, {true, false, 4741, false}, false},
      {"widget", {"--widget"}, false, {false, false, 4741, true}, false},
      {"widget without dashboard", {"--widget", "--no-ui"}, false, {false, false, std::nullopt, true}, true},
      {"widget with port 0", {"--widget", "--ui-port", "0"}, false, {false, false, std::nullopt, true}, true},
      {"--app", {"--app"}, false, {false, true, 4741, true}, false},
      {"--app with replay", {"--app", "--replay", "f.json"}, false, {true, true, 4741, true}, false},
      {"installed live is app mode", {}, true, {false, true, 4741, true}, false},
      {"installed with --no-ui", {"--no-ui"}, true, {false, true, std::nullopt, true}, true},
      {"installed replay stays in the foreground", {"--replay", "f.json"}, true, {true, false, 4741, false}, false},
      {"installed replay with --widget", {"--replay", "f.json", "--widget"}, true, {true, false, 4741, true}, false},
      {"installed replay with --app", {"--replay", "f.json", "--app"}, true, {true, true, 4741, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = derive_run_settings(opts(c.args), c.frozen);
    EXPECT_EQ(s.replay, c.expected.replay);
    EXPECT_EQ(s.app_mode, c.expected.app_mode);
    EXPECT_EQ(s.ui_port, c.expected.ui_port);
    EXPECT_EQ(s.widget_wanted, c.expected.widget_wanted);
    // Deriving never refuses: it returns the conflicting settings as they are, and this separate
    // call reports the conflict.
    auto problem = run_settings_problem(s);
    EXPECT_EQ(problem.has_value(), c.refused);
    if (problem) {
      EXPECT_EQ(*problem, "the widget needs the dashboard; drop --no-ui");
    }
  }
  EXPECT_EQ(widget_url(4741), "http://127.0.0.1:4741/?compact");
}

}  // namespace
}  // namespace halvora
