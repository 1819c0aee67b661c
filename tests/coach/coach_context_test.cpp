// The context snapshot: every member for a real engine state, the clock texts in both kinds of zone,
// the rounding rules, and the days of history the coach is shown.

#include "coach/coach_context.h"

#include <gtest/gtest.h>

#include "engine/engine_harness.h"

namespace halvora {
namespace {

using testing::Harness;
using testing::ny;
using testing::NQ;

Event fill_event(Instant ts, long long id, const char* action, long long qty, double price) {
  return Fill{ts, id, NQ, action, qty, price, 0, 0};
}

TEST(CoachContext, EveryMemberForALosingRoundTrip) {
  Harness h;
  std::deque<Fill> fills;
  Event buy = fill_event(ny("10:00"), 1, "Buy", 1, 100.0);
  h.send(buy);
  fills.push_back(std::get<Fill>(buy));
  Event sell = fill_event(ny("10:05:30"), 2, "Sell", 1, 90.0);
  h.send(sell);
  fills.push_back(std::get<Fill>(sell));

  const std::vector<Alert> fired = {Alert{"revenge", "urgent", "Revenge trade", "Say it.", "Back in 5s.", ""}};
  const ojson ctx = coach_context(h.engine, sell, h.state(), fired, fills, nullptr);
  EXPECT_EQ(ctx.dump(2), R"({
  "account": "account",
  "local_time": "Mon 10:05 AM",
  "session_window": "RTH",
  "recent_sessions": [],
  "in_session": true,
  "day_pnl": -200,
  "daily_loss_limit": 1000.0,
  "loss_budget_used_pct": 20.0,
  "trades_today": 1,
  "max_trades_per_day": 9,
  "consecutive_losses": 1,
  "cooldown_minutes_left": 0,
  "recent_fills": [
    {
      "time": "10:00 AM",
      "action": "Buy",
      "qty": 1,
      "symbol": "NQU6",
      "price": 100.0
    },
    {
      "time": "10:05 AM",
      "action": "Sell",
      "qty": 1,
      "symbol": "NQU6",
      "price": 90.0
    }
  ],
  "deterministic_alerts_just_fired": [
    {
      "rule": "Revenge trade",
      "severity": "urgent",
      "message": "Back in 5s."
    }
  ]
})");
}

TEST(CoachContext, ClockTextsFollowTheConfiguredZone) {
  struct Case {
    std::string name, zone, utc;
    std::string local_time;
    std::optional<std::string> window;
  } cases[] = {
      // 22:30 on Monday in Chicago is already Tuesday in UTC: the weekday is the zone's.
      {"12-hour zone, evening", "America/Chicago", "2026-06-02T03:30:00Z", "Mon 10:30 PM", std::nullopt},
      {"12-hour zone, half past midnight", "America/Chicago", "2026-06-02T05:30:00Z", "Tue 12:30 AM", std::nullopt},
      {"24-hour zone", "Europe/Berlin", "2026-06-01T14:05:00Z", "Mon 16:05", std::nullopt},
      {"inside the window, judged in New York", "Europe/Berlin", "2026-06-01T14:05:00Z", "Mon 16:05", "RTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.cfg.tz = *find_zone(c.zone);
    // A window on its own zone: judged on New York's clock whatever the configured zone.
    if (c.window) h.cfg.session_windows[0].tz = find_zone("America/New_York");
    else h.cfg.session_windows.clear();
    Event e = PositionUpdate{parse_ts(c.utc), NQ, 0, 0, 0.0};
    h.send(e);
    const ojson ctx = coach_context(h.engine, e, h.state(), {}, {}, nullptr);
    EXPECT_EQ(ctx["local_time"], c.local_time);
    EXPECT_EQ(ctx["session_window"], c.window ? ojson(*c.window) : ojson(nullptr));
    EXPECT_EQ(ctx["in_session"], c.window.has_value());
  }
}

TEST(CoachContext, RoundingAndCooldownMinutes) {
  struct Rounding {
    double x;
    long long expected;
  } rounding[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {0.5, 0}, {1.5, 2}, {-200.5, -200}, {2.4999, 2},
                  {-0.4, 0}, {7.51, 8}};
  for (const auto& c : rounding) EXPECT_EQ(round_half_even(c.x), c.expected) << c.x;

  struct OneDecimal {
    double x, expected;
  } decimals[] = {{200.0 / 300 * 100, 66.7}, {0.25, 0.2}, {0.35, 0.3}, {12.35, 12.3}, {20.0, 20.0}};
  for (const auto& c : decimals) EXPECT_EQ(round_one_decimal(c.x), c.expected) << c.x;

  using std::chrono::seconds;
  const Instant now = ny("10:00");
  struct Cooldown {
    std::string name;
    std::optional<Instant> until;
    long long expected;
  } cooldowns[] = {{"none", std::nullopt, 0},
                   {"30 s left", now + seconds(30), 1},
                   {"60 s left", now + seconds(60), 2},
                   {"14:59 left", now + seconds(899), 15},
                   {"ends now", now, 0},
                   {"ended", now - seconds(5), 0}};
  for (const auto& c : cooldowns) {
    SessionState s;
    s.cooldown_until = c.until;
    EXPECT_EQ(cooldown_minutes_left(s, now), c.expected) << c.name;
  }
}

TEST(CoachContext, LossBudgetIsZeroWithoutALimit) {
  Harness h;
  h.cfg.rules.daily_loss_limit = 0;
  Event e = CashUpdate{ny("10:00"), 50000, 0, -300, 0, {}};
  h.send(e);
  const ojson ctx = coach_context(h.engine, e, h.state(), {}, {}, nullptr);
  EXPECT_EQ(ctx["loss_budget_used_pct"], 0.0);
  EXPECT_EQ(ctx["day_pnl"], -300);
}

DayRecord day(std::string date, double pnl = 0, long long trades = 3, long long breaks = 0) {
  return DayRecord{std::move(date), trades, pnl, breaks, breaks == 0 && trades > 0};
}

std::vector<std::string> dates(const ojson& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s["date"]);
  return out;
}

TEST(CoachContext, RecentSessionsAreTheDaysBeforeTheStatesDay) {
  const date::year_month_day today = date::year{2026} / 6 / 10;
  struct Case {
    std::string name;
    std::vector<DayRecord> days;
    std::vector<std::string> expected;
  } cases[] = {
      {"today's record is left out, the rest sorted", {day("2026-06-10"), day("2026-06-09"), day("2026-06-05")},
       {"2026-06-05", "2026-06-09"}},
      // The day's first reviewed fill comes before the dashboard has recorded the day: yesterday stays.
      {"new day before its record exists", {day("2026-06-08"), day("2026-06-09")}, {"2026-06-08", "2026-06-09"}},
      {"at most five, the latest ones",
       {day("2026-06-01"), day("2026-06-02"), day("2026-06-03"), day("2026-06-04"), day("2026-06-05"),
        day("2026-06-08"), day("2026-06-09"), day("2026-06-10")},
       {"2026-06-03", "2026-06-04", "2026-06-05", "2026-06-08", "2026-06-09"}},
      {"a record dated after the day is no earlier day", {day("2026-06-11"), day("2026-06-09")}, {"2026-06-09"}},
      {"no history", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dates(recent_sessions(c.days, today)), c.expected);
  }

  const ojson one = recent_sessions({day("2026-06-09", -120.5, 4, 2), day("2026-06-08", 250.5, 2)}, today);
  EXPECT_EQ(one.dump(),
            R"([{"date":"2026-06-08","trades":2,"pnl":250,"rule_breaks":0,"clean":true},)"
            R"({"date":"2026-06-09","trades":4,"pnl":-120,"rule_breaks":2,"clean":false}])");
}

TEST(CoachContext, RecentSessionsComeFromTheHistoryGiven) {
  Harness h;
  SessionHistory history;  // memory only
  history.observe("2026-05-29", 5, -310.0, 2);
  history.observe("2026-06-01", 1, 0, 0);  // today's, kept current by the dashboard
  Event e = fill_event(ny("10:00"), 1, "Buy", 1, 100.0);
  h.send(e);
  const ojson ctx = coach_context(h.engine, e, h.state(), {}, {}, &history);
  EXPECT_EQ(dates(ctx["recent_sessions"]), std::vector<std::string>{"2026-05-29"});
}

}  // namespace
}  // namespace halvora
