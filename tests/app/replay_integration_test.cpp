// The real binary plays fixtures end to end: the bundled demo day breaks every rule, a bad fixture
// ends the run with one line.

#include <gtest/gtest.h>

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
  EXPECT_NE(r.err.find("replay complete — 2 account(s)"), std::string::npos);
  EXPECT_TRUE(test_support::non_log_lines(r.err).empty()) << r.err;
}

TEST(ReplayIntegration, BadFixtureEndsWithOneLineNamingTheFrame) {
  TempDir dir;
  write_text(dir / "config.yaml", "environment: demo\n");
  write_text(dir / "bad.json",
             R"([{"frame": {"e": "props", "d": {"entityType": "fill", "entity": {"id": 1}}}}])");
  auto r = run_child(BINARY,
                     {"--config", (dir / "config.yaml").string(), "--replay", (dir / "bad.json").string(), "--no-ui",
                      "--mute"},
                     {}, dir.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  auto lines = test_support::non_log_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find((dir / "bad.json").string() + ": frame 0: "), std::string::npos) << lines[0];
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos);
}

}  // namespace
}  // namespace halvora
