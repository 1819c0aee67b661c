// The real halvora binary run as a child process.

#include <csignal>

#include <gtest/gtest.h>

#include "app/child_process.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::non_log_lines;
using test_support::run_child;
using test_support::slurp;
using test_support::TempDir;
using test_support::write_text;

// Both paths are compiled in by the build, so the tests do not depend on the folder they are
// started from.
const fs::path BINARY = HALVORA_BINARY;
const fs::path SHIPPED_CONFIG = fs::path(HALVORA_SOURCE_DIR) / "resources" / "config.yaml";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// An empty line, then the stop line, as the last thing written.
bool ends_with_stop_line(const std::string& err) {
  // The leading line break belongs to the pattern. "x\n\nKestrin stopped.\n" passes because the
  // character before the match is also a line break; with a single break it is "x", and the check
  // fails.
  const std::string line = "\nKestrin stopped.\n";
  if (err.size() < line.size() || err.compare(err.size() - line.size(), line.size(), line) != 0) return false;
  return err.size() == line.size() || err[err.size() - line.size() - 1] == '\n';
}

// Every child gets its own home, so nothing it writes can reach the developer's real folders.
std::map<std::string, std::string> isolated_env(const TempDir& tmp) {
  // The broker and update addresses point at the local machine, so no real server is contacted,
  // and the login values are blank. An empty XDG_CONFIG_HOME counts as unset, which leaves HOME in
  // charge.
  return {{"HOME", (tmp / "home").string()}, {"XDG_CONFIG_HOME", ""}, {"HALVORA_BROKER_HOST", "127.0.0.1:9"},
          {"HALVORA_UPDATE_URL", "https://127.0.0.1:9/version.json"},
          {"TRADOVATE_ACCESS_TOKEN", ""}, {"TRADOVATE_USERNAME", ""}};
}

TEST(AppIntegration, HelpAndCommandLineErrors) {
  TempDir tmp;
  auto help = run_child(BINARY, {"--help"}, isolated_env(tmp), tmp.path());
  EXPECT_EQ(help.exit_code, 0);
  for (std::string text : {"Kestrin — trading discipline daemon (advisory only)", "path to config.yaml",
                           "app mode: floating widget + live connection (the packaged-app default)",
                           "replay a JSON fixture instead of connecting live", "replay speed multiplier (default 1.0)",
                           "repeat the replay forever (demo mode)", "log alerts only — no voice, no notifications",
                           "disable the web dashboard", "dashboard port (default 4741)",
                           "open the always-on-top floating widget (compact layout)", "debug logging"}) {
    EXPECT_TRUE(contains(help.out, text)) << "missing: " << text;
  }

  // Command-line errors end with status 2 and the usage text on the error stream, apart from the
  // status 1 of the start-up failures below.
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {{"unknown option", {"--bogus"}}, {"port not a number", {"--ui-port", "abc"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_child(BINARY, c.args, isolated_env(tmp), tmp.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(contains(r.err, "Usage: halvora")) << r.err;
    EXPECT_TRUE(contains(r.err, "error")) << r.err;
  }
}

TEST(AppIntegration, StartUpFailuresEndWithOneLineAndStatus1) {
  struct Case {
    std::string name;
    std::string config;  // content of the config file ("" = do not create it)
    std::vector<std::string> extra_args;
    // Port 0 means no dashboard, so it gives the same message as --no-ui when a widget is asked
    // for.
    std::string expected;  // "{config}" stands for the config file's path
  } cases[] = {
      {"config root is not a mapping", "- just\n- a list\n", {"--no-ui"}, "{config} is not a YAML mapping"},
      {"config with broken YAML", "rules: [unclosed\n", {"--no-ui"}, "{config}"},
      {"config file missing", "", {"--no-ui"}, "{config}"},
      {"widget without dashboard", "environment: demo\n", {"--no-ui", "--widget"},
       "the widget needs the dashboard; drop --no-ui"},
      {"widget with port 0", "environment: demo\n", {"--ui-port", "0", "--widget"},
       "the widget needs the dashboard; drop --no-ui"},
      {"fixture is not JSON", "environment: demo\n", {"--no-ui", "--replay", "{dir}/bad.json"}, "bad.json"},
      {"fixture missing", "environment: demo\n", {"--no-ui", "--replay", "{dir}/none.json"}, "none.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto config = tmp / "cfg/config.yaml";
    // With no content the file is not created, yet its path is still passed, which makes the case
    // of a config that does not exist.
    if (!c.config.empty()) write_text(config, c.config);
    // Cut off in the middle of an object, so it cannot be parsed. It is written for every case,
    // while none.json is never created.
    write_text(tmp / "bad.json", "[{\"frame\": ");
    std::vector<std::string> args{"--config", config.string()};
    for (auto a : c.extra_args) {
      // 5 is the length of "{dir}", as 8 is that of "{config}" below.
      if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, tmp.path().string());
      args.push_back(a);
    }
    std::string expected = c.expected;
    if (auto at = expected.find("{config}"); at != std::string::npos) expected.replace(at, 8, config.string());

    auto r = run_child(BINARY, args, isolated_env(tmp), tmp.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto lines = non_log_lines(r.err);
    // With the log lines taken out, the reason for the failure must be the only thing left for the
    // user to read.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(contains(lines[0], expected)) << lines[0];
    // The C++ runtime prints this when an exception is not caught, so its absence shows that the
    // failure was handled.
    EXPECT_FALSE(contains(r.err, "terminate called")) << r.err;
  }
}

TEST(AppIntegration, InterruptStopsTheLiveDaemonCleanly) {
  const std::string warning = "WARNING environment is 'live' — you are on the LIVE API host";
  struct Case {
    std::string name;
    std::string environment;
    int signo;
    bool warned;
  } cases[] = {
      {"Ctrl+C on the demo host", "demo", SIGINT, false},
      {"Ctrl+C on the live host warns at start", "live", SIGINT, true},
      {"SIGTERM", "demo", SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_text(tmp / "cfg/config.yaml", "environment: " + c.environment + "\n");
    Child child(BINARY, {"--config", (tmp / "cfg/config.yaml").string(), "--no-ui"}, isolated_env(tmp), tmp.path());
    // Send the signal only once the daemon handles it; before that it would simply kill the process.
    bool handling = child.wait_until([&] { return child.catches(c.signo); });
    // The process ended before it had installed a handler. Status 0 skips the test, as there was
    // nothing to interrupt; any other ending fails it with the error output.
    if (!handling) {
      auto r = child.wait();
      if (r.exited && r.exit_code == 0) GTEST_SKIP() << "the live run ended on its own; nothing to interrupt";
      FAIL() << "the daemon ended before it could be interrupted: " << r.err;
    }
    ::kill(child.pid(), c.signo);
    auto r = child.wait();
    // Tells a normal exit from a death by the signal, which would also end the process but skip
    // the shutdown.
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ends_with_stop_line(r.err)) << r.err;
    // Comparing with the flag also checks that the demo host does not warn.
    EXPECT_EQ(contains(r.err, warning), c.warned) << r.err;
    // The stand-in update document is named at start, like the stand-in broker.
    EXPECT_TRUE(contains(r.err, "WARNING HALVORA_UPDATE_URL is set — the update check reads "
                                "https://127.0.0.1:9/version.json"))
        << r.err;
  }
}

// An installed copy (bin/halvora beside share/halvora) keeps the user's files in the XDG data folder.
class InstalledIntegration : public ::testing::Test {
 protected:
  // Builds the installed layout in the temporary folder, because the binary finds its shared files
  // relative to its own place.
  void SetUp() override {
    fs::create_directories(tmp / "prefix/bin");
    fs::copy_file(BINARY, tmp / "prefix/bin/halvora");
    fs::create_directories(tmp / "prefix/share/halvora");
    fs::copy_file(SHIPPED_CONFIG, tmp / "prefix/share/halvora/config.yaml");
    env = isolated_env(tmp);
    // Replaces the blank value from isolated_env, so the user's folder is expected here and not
    // under the home folder.
    env["XDG_CONFIG_HOME"] = (tmp / "xdg").string();
  }
  // Passes no --config, so the binary has to find or create the file by itself.
  test_support::ChildResult run(std::vector<std::string> args) {
    return run_child(tmp / "prefix/bin/halvora", args, env, tmp.path());
  }
  TempDir tmp;
  std::map<std::string, std::string> env;
};

TEST_F(InstalledIntegration, FirstStartSeedsTheConfigAndAppModeWantsTheDashboard) {
  // No widget is asked for, yet the widget message is expected: an installed copy without a mode
  // option starts in app mode.
  auto r = run({"--no-ui"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(non_log_lines(r.err), std::vector<std::string>{"the widget needs the dashboard; drop --no-ui"});
  ASSERT_TRUE(fs::exists(tmp / "xdg/Halvora/config.yaml"));
  // The config is copied unchanged, and that happens before the start fails, so the file is there
  // despite status 1.
  EXPECT_EQ(slurp(tmp / "xdg/Halvora/config.yaml"), slurp(SHIPPED_CONFIG));
  EXPECT_FALSE(fs::exists(tmp / "home/.config")) << "XDG_CONFIG_HOME must win over ~/.config";
}

TEST_F(InstalledIntegration, ReplayRunsInTheForegroundWithTheTakenOverFolder) {
  // The folder under the earlier name, with a comment line that serves as a marker to recognise
  // the file by later.
  write_text(tmp / "xdg/Kestrin/config.yaml", "# kept from before the rename\nenvironment: live\n");
  // A replay without frames ends by itself, so the run returns with status 0 and needs no signal.
  write_text(tmp / "empty.json", "[]");
  auto r = run({"--no-ui", "--replay", (tmp / "empty.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(non_log_lines(r.err).empty()) << r.err;
  EXPECT_FALSE(contains(r.err, "LIVE API host")) << "replay never warns about the live host";
  // The old folder is gone and its content is found under the new name, so it was moved and
  // neither copied nor replaced by the shipped config.
  EXPECT_FALSE(fs::exists(tmp / "xdg/Kestrin"));
  EXPECT_TRUE(contains(slurp(tmp / "xdg/Halvora/config.yaml"), "# kept from before the rename"));
}

}  // namespace
}  // namespace halvora
