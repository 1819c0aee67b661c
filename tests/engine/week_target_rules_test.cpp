// The weekly loss limit, the daily profit target with its give-back, and the max loss per trade,
// each as a table of trading days played through the engine.

#include <optional>

#include <gtest/gtest.h>

#include "engine/engine_harness.h"
#include "engine/history.h"

namespace halvora {
namespace {

using namespace testing;

// One event of a scenario: a round trip on NQ ($20 a point) that makes `pnl`, or a cash report.
struct Step {
  const char* day;  // 2026-06-01 is a Monday
  const char* at;
  double pnl;
  // Keys read as rule, an optional level after a colon, then @ and the account id, as in
  // weekly_loss:70@0.
  std::vector<std::string> fired;  // keys of the last event of the step
  long long account = 0;
  std::optional<double> broker_week{};  // a cash report carrying the broker's week figure
  // Needed only for a cash report without a week figure; a set `broker_week` already makes the
  // step a cash report.
  bool cash = false;
};

// A whole round trip of one contract: buy at 1000, sell where the trip makes `pnl`.
std::vector<Alert> round_trip(Harness& h, const Step& s) {
  const Instant t = ny(s.at, s.day);
  // Alerts raised by the entry are dropped; only those of the exit are returned and compared.
  h.fill("Buy", 1, 1000, t, NQ, s.account);
  // One point on one contract is worth 20, so a `pnl` of -400 sells at 1000 - 20 = 980. The exit
  // comes 30 seconds after the entry, which is the time later checks expect.
  return h.fill("Sell", 1, 1000 + s.pnl / 20, t + std::chrono::seconds{30}, NQ, s.account);
}

// In a cash report `pnl` is the day's total so far, not the result of one more trade. Reports of
// 600 and then 250 mean the day fell to 250, whereas two round trips with those numbers would add
// up to 850.
std::vector<Alert> play(Harness& h, const Step& s) {
  if (!s.cash && !s.broker_week) return round_trip(h, s);
  CashUpdate c{ny(s.at, s.day), 50000, s.account, s.pnl, 0.0, s.broker_week};
  return h.send(c);
}

struct Scenario {
  const char* name;
  Rules rules;
  std::vector<Step> steps;
};

// Each rule is off at 0, so a table switches on only what it names.
Rules with(double weekly, double target = 0, int giveback = 50, double per_trade = 0) {
  Rules r;
  r.daily_loss_limit = 0;  // the daily levels stay out of these tables
  r.max_trades_per_day = 100;
  r.max_consecutive_losses = 100;  // and no cooldowns
  r.weekly_loss_limit = weekly;
  r.daily_profit_target = target;
  r.profit_giveback_pct = giveback;
  r.max_loss_per_trade = per_trade;
  return r;
}

// The harness belongs to the caller, so a second call with the same one swaps the rules and
// carries on with the day already played.
void run(const Scenario& sc, Harness& h) {
  h.cfg.rules = sc.rules;
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& s = sc.steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " " << s.day << " " << s.at);
    EXPECT_EQ(keys(play(h, s)), s.fired);
  }
}

// A level fires when the week's sum first reaches it, and a jump announces only the highest one.
// In the first case the sums are -400, -800, -850, -1000 and -1100: 70 fires at -800, then 100 at
// -1000 with no separate 90, and nothing after that.
TEST(WeeklyLoss, LevelsOncePerWeekMondayToSunday) {
  const Scenario cases[] = {
      {"days of one week add up",
       with(1000),
       {{"2026-06-01", "10:00", -400, {}},
        {"2026-06-02", "10:00", -400, {"weekly_loss:70@0"}},
        {"2026-06-02", "11:00", -50, {}},
        {"2026-06-03", "10:00", -150, {"weekly_loss:100@0"}},
        {"2026-06-04", "10:00", -100, {}}}},
      {"Monday starts a fresh week and re-arms the levels",
       with(1000),
       {{"2026-06-05", "10:00", -800, {"weekly_loss:70@0"}},
        {"2026-06-08", "10:00", -300, {}},
        {"2026-06-08", "11:00", -500, {"weekly_loss:70@0"}}}},
      {"Sunday still belongs to the week",
       with(1000),
       {{"2026-06-01", "10:00", -600, {}}, {"2026-06-07", "10:00", -300, {"weekly_loss:90@0"}}}},
      {"a winning day pays into the week",
       with(1000),
       {{"2026-06-01", "10:00", 500, {}}, {"2026-06-02", "10:00", -1450, {"weekly_loss:90@0"}}}},
      {"the broker's week figure wins over the days seen",
       with(1000),
       {{"2026-06-02", "10:00", -100, {}}, {"2026-06-02", "10:01", -100, {"weekly_loss:90@0"}, 0, -950.0}}},
      {"off at 0", with(0), {{"2026-06-01", "10:00", -5000, {}}}},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    Harness h;
    run(sc, h);
  }
}

TEST(WeeklyLoss, EarlierDaysComeFromTheHistoryAfterARestart) {
  // Declared outside both blocks because each engine keeps a plain pointer to it, so it has to
  // outlive them.
  SessionHistory history;
  history.observe("2026-05-29", 3, -900, 0);  // the Friday before: another week
  history.observe("2026-06-01", 3, -600, 0);
  {
    Harness h;
    h.engine.history = &history;
    run({"one account", with(1000), {{"2026-06-02", "10:00", -150, {"weekly_loss:70@0"}}}}, h);
    // Monday's -600 from the history plus today's -150. Counting the Friday before would give
    // -1650 and fire 100 instead of 70.
    EXPECT_EQ(h.engine.week_pnl(h.state()).pnl, -750);
    EXPECT_FALSE(h.engine.week_pnl(h.state()).from_broker);
  }
  {
    // The history sums every account, so with two it cannot speak for one.
    Harness h;
    h.engine.history = &history;
    h.account(17, "Eval A");
    h.account(18, "Eval B");
    run({"two accounts", with(1000), {{"2026-06-02", "10:00", -150, {}, 17}}}, h);
    // Only the trade seen for account 17 counts here. Adding the -600 from the history would have
    // reached 70 %.
    EXPECT_EQ(h.engine.week_pnl(h.state(17)).pnl, -150);
  }
}

// The give-back is measured against the target, not the day's peak. With a target of 600 and a
// share of 50 the floor is 300: after a peak of 700 the day may fall to exactly 300, and 280
// fires. A share of 20 puts the floor at 480, so 700 - 230 = 470 fires.
TEST(ProfitTarget, CalledOnceThenGiveBackWarnedOnce) {
  const Scenario cases[] = {
      {"reached, then half given back",
       with(0, 600),
       {{"2026-06-01", "10:00", 300, {}},
        {"2026-06-01", "10:10", 300, {"profit_target@0"}},
        {"2026-06-01", "10:20", 100, {}},
        {"2026-06-01", "10:30", -400, {}},  // +300: exactly half kept
        {"2026-06-01", "10:40", -20, {"profit_giveback@0"}},
        {"2026-06-01", "10:50", -500, {}},
        {"2026-06-02", "10:00", 650, {"profit_target@0"}}}},
      {"a smaller give-back share warns sooner",
       with(0, 600, 20),
       {{"2026-06-01", "10:00", 700, {"profit_target@0"}}, {"2026-06-01", "10:10", -230, {"profit_giveback@0"}}}},
      {"falling before the target was hit is no give-back",
       with(0, 600),
       {{"2026-06-01", "10:00", 500, {}}, {"2026-06-01", "10:10", -400, {}}}},
      {"from the broker's cash report too",
       with(0, 600),
       {{"2026-06-01", "10:00", 600, {"profit_target@0"}, 0, std::nullopt, true},
        {"2026-06-01", "10:05", 250, {"profit_giveback@0"}, 0, std::nullopt, true}}},
      {"off at 0", with(0, 0), {{"2026-06-01", "10:00", 5000, {}}}},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    Harness h;
    run(sc, h);
  }
}

TEST(ProfitTarget, ReachingItBreaksNoRuleButGivingItBackDoes) {
  Harness h;
  run({"", with(0, 600), {{"2026-06-01", "10:00", 700, {"profit_target@0"}}}}, h);
  EXPECT_TRUE(h.state().broken_rule_keys.empty());
  EXPECT_TRUE(h.state().break_marks.empty());
  // Same harness, so the day goes on from +700 to +200, below the floor of 300.
  run({"", with(0, 600), {{"2026-06-01", "10:10", -500, {"profit_giveback@0"}}}}, h);
  EXPECT_EQ(h.state().broken_rule_keys, (std::set<std::string>{"profit_giveback"}));
  // Must stop the test on a mismatch, since the next line indexes the first mark.
  ASSERT_EQ(h.state().break_marks.size(), 1u);
  EXPECT_EQ(h.state().break_marks[0].severity, "urgent");
}

// The cap is a strict bound: -250 passes and -255 fires. Unlike the weekly levels this alert has
// no latch, so a second large loss on the same day fires again.
TEST(MaxLossPerTrade, OnlyALossLargerThanTheCap) {
  const Scenario cases[] = {
      {"just at the cap", with(0, 0, 50, 250), {{"2026-06-01", "10:00", -250, {}}}},
      {"just over the cap", with(0, 0, 50, 250), {{"2026-06-01", "10:00", -255, {"trade_loss@0"}}}},
      {"every such trade", with(0, 0, 50, 250),
       {{"2026-06-01", "10:00", -300, {"trade_loss@0"}}, {"2026-06-01", "11:00", -300, {"trade_loss@0"}}}},
      {"a win is never one", with(0, 0, 50, 250), {{"2026-06-01", "10:00", 900, {}}}},
      {"off at 0", with(0), {{"2026-06-01", "10:00", -5000, {}}}},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    Harness h;
    run(sc, h);
  }
}

// Each exit loses 7 points, or 140, which is under the cap of 250. Only the sum of 280, known once
// the position is flat, is over it.
TEST(MaxLossPerTrade, TheWholeRoundTripCountsNotEachExit) {
  Harness h;
  h.cfg.rules = with(0, 0, 50, 250);
  h.buy(2, 100, "10:00");
  EXPECT_TRUE(h.sell(1, 93, "10:01").empty());                      // -140 so far
  EXPECT_EQ(keys(h.sell(1, 93, "10:02")), (std::vector<std::string>{"trade_loss@0"}));  // -280 in all
}

TEST(NewRules, OverridesApplyPerAccount) {
  Harness h;
  h.account(17, "Eval A");
  h.account(18, "Eval B");
  h.cfg.rules = with(0);
  // Overrides are looked up by account name, while the steps and the alert keys carry the id.
  // Account 18 loses 150 and 250, which makes 400 of its 500 weekly limit, or 80 %, so level 70
  // fires. Its 800 win then lifts the day to +400, past the target of 300. Account 17 keeps the
  // base rules and stays silent throughout.
  h.cfg.account_rule_overrides["Eval B"] = {{"max_loss_per_trade", 100}, {"weekly_loss_limit", 500},
                                            {"daily_profit_target", 300}};
  Scenario sc{"", with(0),
              {{"2026-06-01", "10:00", -150, {}, 17},
               {"2026-06-01", "10:00", -150, {"trade_loss@18"}, 18},
               {"2026-06-01", "11:00", -250, {"trade_loss@18", "weekly_loss:70@18"}, 18},
               {"2026-06-01", "12:00", 900, {}, 17},
               {"2026-06-01", "12:00", 800, {"profit_target@18"}, 18}}};
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys(play(h, sc.steps[i])), sc.steps[i].fired);
  }
}

// Curve points hold the day's running total, not the single trade: 100, then -200, then -500.
TEST(DayCurve, OnePointPerRoundTripAndAMarkPerBreak) {
  Harness h;
  h.cfg.rules = with(0, 0, 50, 250);
  run({"", h.cfg.rules,
       {{"2026-06-01", "10:00", 100, {}},
        {"2026-06-01", "10:10", -300, {"trade_loss@0"}},
        {"2026-06-01", "10:20", -300, {"trade_loss@0"}}}},
      h);
  const auto& s = h.state();
  ASSERT_EQ(s.curve.size(), 3u);
  EXPECT_EQ(s.curve[0].pnl, 100);
  EXPECT_EQ(s.curve[2].pnl, -500);
  // A point carries the time of the closing fill, 30 seconds after the step's own time.
  EXPECT_EQ(s.curve[1].ts, ny("10:10:30"));
  ASSERT_EQ(s.break_marks.size(), 1u) << "a repeated key is one break";
  // The mark keeps the time of the first break; the repeat at 10:20 does not move it.
  EXPECT_EQ(s.break_marks[0].ts, ny("10:10:30"));
  // A new day starts a new curve.
  round_trip(h, {"2026-06-02", "10:00", 50, {}});
  // The first fill dated the next day is enough to start over; the test makes no explicit reset
  // call.
  ASSERT_EQ(h.state().curve.size(), 1u);
  EXPECT_TRUE(h.state().break_marks.empty());
}

}  // namespace
}  // namespace halvora
