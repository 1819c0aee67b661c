// What the state message carries for the day's curve, the last days and the spent week.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dashboard/day_charts.h"
#include "dashboard/state.h"
#include "engine/engine_harness.h"
#include "engine/history.h"

namespace halvora {
namespace {

using testing::Harness;
using testing::NQ;
using testing::ny;

// Owns everything a state message is built from, so a test can change fills, rules or history and
// build again.
struct Charts {
  Harness h;
  FeedRing alerts;
  FeedRing fills;
  SessionHistory history;

  // The clock is fixed at 11:00 New York time, which is minute 660 of the day.
  ojson build() {
    return snapshot(StateSources{.engine = h.engine, .cfg = h.cfg, .mode = "replay", .alerts = alerts, .fills = fills,
                                 .sim_ts = ny("11:00"), .wall_now = ny("11:00"), .history = &history});
  }
  // Opens and closes one NQ contract, worth 20 dollars a point: in at 100 and out at 105 makes 100
  // dollars.
  void trip(long long account, double entry, double exit, const std::string& in, const std::string& out) {
    h.fill("Buy", 1, entry, ny(in), NQ, account);
    h.fill("Sell", 1, exit, ny(out), NQ, account);
  }
};

TEST(ChartsState, CurveStepsPerAccountAndOverAll) {
  Charts c;
  c.h.account(17, "Eval A");
  c.h.account(18, "Eval B");
  // Below the 300 lost by the second trip, which makes that trip a break and gives it a mark.
  c.h.cfg.rules.max_loss_per_trade = 250;
  c.trip(17, 100, 105, "10:00", "10:01");  // A +100
  c.trip(18, 100, 85, "10:02", "10:03");   // B -300: a break
  c.trip(17, 100, 99, "10:04", "10:05");   // A -20 in all +80
  const ojson curve = c.build()["curve"];
  EXPECT_EQ(curve["span"].dump(), "[570.0,960.0]");
  EXPECT_EQ(curve["now"], 660.0);
  // A point holds the minute of the day, the account, that account's total and the total over all
  // accounts. The third trip loses 20, taking account 17 from 100 to 80 and the whole from -200 to
  // -220.
  EXPECT_EQ(curve["points"].dump(), "[[601.0,17,100.0,100.0],[603.0,18,-300.0,-200.0],[605.0,17,80.0,-220.0]]");
  EXPECT_EQ(curve["marks"].dump(), R"([[603.0,18,"urgent"]])");
}

TEST(ChartsState, ABusyDayIsThinnedEvenlyKeepingFirstAndLast) {
  Charts c;
  const int trips = 1000;
  for (int i = 0; i < trips; ++i) {
    const Instant t = ny("09:30") + std::chrono::seconds{i * 20};
    c.h.fill("Buy", 1, 100, t, NQ);
    // Even trips lose 20 and odd ones win 20, so the running total alternates between -20 and 0,
    // beginning with -20 and ending at 0.
    c.h.fill("Sell", 1, 100 + (i % 2 ? 1 : -1), t + std::chrono::seconds{5}, NQ);
  }
  // The engine keeps every point; thinning happens when the message is built.
  ASSERT_EQ(c.h.state().curve.size(), static_cast<std::size_t>(trips));
  const ojson points = c.build()["curve"]["points"];
  ASSERT_EQ(points.size(), CURVE_MAX_POINTS);
  EXPECT_EQ(points.front()[2], -20.0);
  EXPECT_EQ(points.back()[2], 0.0) << "the last point is the day as it stands";
  // Times must rise strictly, so no point is sent twice.
  for (std::size_t i = 1; i < points.size(); ++i) EXPECT_LT(points[i - 1][0], points[i][0]);
}

TEST(ChartsState, TheLastThirtyRecordedDaysOldestFirst) {
  Charts c;
  for (int d = 1; d <= 31; ++d) {
    // The arguments are trades, result and breaks, while the message puts the result first. With
    // today there are 32 days, so May 1 and 2 drop out and May 3 leads with 30.0, 0 trades and 1
    // break.
    c.history.observe(fmt::format("2026-05-{:02}", d), d % 3, d * 10.0, d % 2);
  }
  c.trip(0, 100, 101, "10:00", "10:01");
  const ojson disc = c.build()["discipline"];
  EXPECT_EQ(disc["today"], "2026-06-01");
  const ojson days = disc["days"];
  ASSERT_EQ(days.size(), CHART_DAYS);
  EXPECT_EQ(days.front().dump(), R"(["2026-05-03",30.0,0,1])");
  EXPECT_EQ(days.back().dump(), R"(["2026-06-01",20.0,1,0])") << "today, live";
}

TEST(ChartsState, ASpentWeekOutranksASpentDay) {
  Charts c;
  c.h.cfg.rules.daily_loss_limit = 500;
  c.h.cfg.rules.weekly_loss_limit = 1000;
  c.history.observe("2026-05-29", 2, -900, 0);  // last week's Friday: not this week
  c.trip(0, 100, 75, "10:00", "10:01");         // -500: the day is spent, the week at half
  ojson msg = c.build();
  EXPECT_EQ(msg["breach"]["kind"], "day");
  // Had the earlier -900 been counted, the week would stand at -1400.
  EXPECT_EQ(msg["agg"]["week"].dump(), R"({"pnl":-500.0,"limit":1000.0,"pct":50.0})");

  // No new fill is needed, as the limits are read at each build. 500 lost against 400 is 125
  // percent, so day and week are both spent and the week is reported.
  c.h.cfg.rules.weekly_loss_limit = 400;
  msg = c.build();
  EXPECT_EQ(msg["breach"].dump(), R"({"account":"account","pnl":-500.0,"limit":400.0,"pct":125.0,"trades":1,"kind":"week"})");
  EXPECT_EQ(msg["accounts"][0]["week_pct"], 125.0);
}

}  // namespace
}  // namespace halvora
