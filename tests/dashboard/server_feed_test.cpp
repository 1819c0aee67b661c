// The server's own records without a socket: the rings, the replay clock, the sync moment, the
// menu-bar mirror and where the history lives.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/child_process.h"
#include "dashboard/controller.h"
#include "dashboard/server.h"
#include "dashboard/state.h"
#include "engine/engine_harness.h"
#include "engine/history.h"

namespace halvora {
namespace {

using testing::Harness;
using testing::NQ;
using testing::ny;

Alert alert_named(const std::string& message) { return Alert{"k:" + message, "urgent", "Rule", "", message, "acct"}; }

class StatusController : public Controller {
 public:
  void log_out() override {}
  std::string status() const override { return state; }
  std::string detail() const override { return ""; }
  std::optional<std::string> submit_token(std::string_view) override { return std::nullopt; }
  std::string state = "waiting_token";
};

TEST(DashboardFeed, RingsKeepTheNewestFirstAndResetEmptiesThem) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay");
  for (int i = 1; i <= 51; ++i) ui.note_alert(alert_named("alert " + std::to_string(i)));
  for (int i = 1; i <= 81; ++i) {
    Event fill = Fill{ny("10:00") + std::chrono::seconds(i), i, NQ, "Buy", 1, 100.0 + i, 0, 0};
    h.engine.process(fill);
    ui.note_event(fill);
  }
  ASSERT_EQ(ui.alerts().size(), ALERT_RING_SIZE);
  EXPECT_EQ(ui.alerts().front()["message"], "alert 51");
  EXPECT_EQ(ui.alerts().back()["message"], "alert 2") << "the 51st alert pushes the oldest out";
  ASSERT_EQ(ui.fills().size(), FILL_RING_SIZE);
  EXPECT_EQ(ui.fills().front()["price"], 181.0);
  EXPECT_EQ(ui.fills().back()["price"], 102.0) << "the 81st fill pushes the oldest out";

  const ojson state = ui.snapshot();
  EXPECT_EQ(state["alerts"].size(), ALERT_RING_SIZE);
  EXPECT_EQ(state["fills"].size(), FILL_RING_SIZE);

  ui.reset();
  EXPECT_TRUE(ui.alerts().empty());
  EXPECT_TRUE(ui.fills().empty());
  EXPECT_TRUE(ui.snapshot()["alerts"].empty());
}

TEST(DashboardFeed, ReplayClockFollowsTheEventsLiveClockDoesNot) {
  const Instant wall = ny("12:00");
  const Instant event_time = ny("10:15:30");
  struct Case {
    std::string mode;
    Instant after_fill;
  } cases[] = {{"replay", event_time}, {"live", wall}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Harness h;
    UIServer ui(h.engine, h.cfg, c.mode);
    ui.wall_clock = [&] { return wall; };
    EXPECT_EQ(ui.now(), wall) << "before any timed event";

    Event contract = ContractInfo{NQ, "NQU6"};
    ui.note_event(contract);
    EXPECT_EQ(ui.now(), wall) << "a contract carries no time";
    EXPECT_TRUE(ui.fills().empty());

    Event fill = Fill{event_time, 1, NQ, "Sell", 2, 18000.25, 0, 0};
    h.engine.process(fill);
    ui.note_event(fill);
    EXPECT_EQ(ui.now(), c.after_fill);
    EXPECT_EQ(ui.snapshot()["now"], iso_time(c.after_fill));

    ui.note_alert(alert_named("stamped"));
    EXPECT_EQ(ui.alerts().front()["ts"], iso_time(c.after_fill)) << "alerts carry the server clock";
    EXPECT_EQ(ui.fills().front()["ts"], iso_time(event_time)) << "fills carry their own time";
  }
}

TEST(DashboardFeed, SyncAgeCountsFromTheLastSnapshot) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "live");
  Instant wall = ny("12:00");
  ui.wall_clock = [&] { return wall; };
  EXPECT_TRUE(ui.snapshot()["sync_age"].is_null());
  ui.note_sync();
  wall += std::chrono::milliseconds(2500);
  EXPECT_DOUBLE_EQ(ui.snapshot()["sync_age"].get<double>(), 2.5);
}

TEST(DashboardFeed, ConnectionStateComesFromTheController) {
  Harness h;
  StatusController controller;
  controller.state = "connecting";
  UIServer live(h.engine, h.cfg, "live");
  live.controller = &controller;
  EXPECT_EQ(live.snapshot()["conn"]["state"], "connecting");
  UIServer replay(h.engine, h.cfg, "replay");
  EXPECT_EQ(replay.snapshot()["conn"]["state"], "replay");
}

TEST(DashboardFeed, MenubarMirror) {
  Harness h;
  StatusController controller;
  UIServer ui(h.engine, h.cfg, "live");
  ui.controller = &controller;
  std::vector<MenubarState> handed;
  ui.menubar = [&](const std::string& kind, const std::string& label) { handed.emplace_back(kind, label); };

  // Not connected: every push hands the pair over.
  ui.push();
  ui.push();
  // Connected: once, until it changes.
  controller.state = "connected";
  ui.push();
  ui.push();
  h.cash(-750, "10:00");  // 75 % of the $1000 limit
  ui.push();
  ui.push();
  // A reconnect hands the connected pair over again even though it is unchanged.
  controller.state = "connecting";
  ui.push();
  controller.state = "connected";
  ui.push();

  const std::vector<MenubarState> expected = {{"waiting", ""},  {"waiting", ""},
                                              {"calm", "+$0"},  {"warning", "\u2212$750"},
                                              {"connecting", ""}, {"warning", "\u2212$750"}};
  EXPECT_EQ(handed, expected);

  UIServer replay(h.engine, h.cfg, "replay");
  int calls = 0;
  replay.menubar = [&](const std::string& kind, const std::string&) {
    ++calls;
    EXPECT_EQ(kind, "replay");
  };
  replay.push();
  replay.push();
  EXPECT_EQ(calls, 1);
}

TEST(DashboardFeed, FailingMenubarNeverStopsAPush) {
  Harness h;
  UIServer ui(h.engine, h.cfg, "replay");
  int calls = 0;
  ui.menubar = [&](const std::string&, const std::string&) {
    ++calls;
    throw std::runtime_error("no tray");
  };
  EXPECT_NO_THROW(ui.note_alert(alert_named("still fed")));
  EXPECT_EQ(ui.alerts().size(), 1u);
  ui.push();
  EXPECT_EQ(calls, 2) << "a failed hand-over is tried again on the next push";
}

TEST(DashboardFeed, HistoryFileOnlyInLiveModeWithADataFolder) {
  test_support::TempDir dir;
  struct Case {
    std::string name;
    std::string mode;
    bool with_folder;
    std::optional<std::filesystem::path> path;
  } cases[] = {
      {"live with a data folder", "live", true, dir / "history.json"},
      {"live without one", "live", false, std::nullopt},
      {"replay", "replay", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    UiOptions options;
    if (c.with_folder) options.data_dir = dir.path();
    UIServer ui(h.engine, h.cfg, c.mode, options);
    EXPECT_EQ(ui.history().path(), c.path);
  }
}

TEST(DashboardFeed, OnboardingFlagFileIsLookedAtOnEveryPush) {
  test_support::TempDir dir;
  Harness h;
  h.account(17, "APEX-17");
  UiOptions options;
  options.data_dir = dir.path();
  UIServer ui(h.engine, h.cfg, "replay", options);
  EXPECT_TRUE(ui.snapshot()["needs_onboarding"]);
  test_support::write_text(dir / "onboarded", "1");
  EXPECT_FALSE(ui.snapshot()["needs_onboarding"]);
}

}  // namespace
}  // namespace halvora
