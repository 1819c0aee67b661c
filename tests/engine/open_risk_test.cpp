// Open risk and the broker's own limits: the open-loss ladder, the broker's proximity call-outs, the
// trailing threshold and the looser-limit warning, driven with recorded-style events.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_harness.h"

namespace halvora {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Nonzero, so the account suffix in the alert keys, as in "open_loss:70@17", can be told from that
// of account 0.
constexpr long long ACCT = 17;
using Keys = std::vector<std::string>;

// One account, "Eval A", with the harness's $1000 daily limit.
struct Desk : Harness {
  Desk() { account(ACCT, "Eval A"); }

  // The sign of `qty` picks the side and its size becomes the fill quantity, so open(-1, ...)
  // sells one contract. That closes a long of one, or opens a short when flat.
  std::vector<Alert> open(long long qty, double price, const std::string& at, long long contract = NQ) {
    return fill(qty > 0 ? "Buy" : "Sell", qty > 0 ? qty : -qty, price, ny(at), contract, ACCT);
  }
  // Reports the net position outright instead of adding a fill, always at price 100. Scenarios use
  // it to gain or lose a position without realizing any P&L.
  std::vector<Alert> pos(long long net, const std::string& at, long long contract = NQ) {
    return position(contract, net, 100, at, ACCT);
  }
  // The balance is derived from `realized` on a base of 50000, so the two agree. `sod` is the
  // start-of-day balance, which the trailing drawdown can be measured from.
  std::vector<Alert> cash_at(double realized, const std::string& at, double sod = 0) {
    return send(CashUpdate{ny(at), 50000 + realized, ACCT, realized, sod, {}});
  }
  // A cash-balance snapshot read at `at`.
  std::vector<Alert> read(std::optional<double> open_pnl, const std::string& at, std::optional<double> net_liq = {},
                          std::optional<double> net_liq_sod = {}) {
    // Values passed as nullopt stay unset in the event, which means "not read" and differs from a
    // reading of 0.
    OpenRiskUpdate u;
    u.ts = ny(at);
    u.account_id = ACCT;
    u.open_pnl = open_pnl;
    u.net_liq = net_liq;
    u.net_liq_sod = net_liq_sod;
    return send(u);
  }
  std::vector<Alert> limits(std::optional<double> daily, std::optional<double> trailing = {},
                            std::optional<std::string> mode = {}, std::optional<double> cap = {}) {
    // No timestamp is set here: limits are settings, and they neither start a trading day nor
    // create the account's state.
    BrokerLimits b;
    b.account_id = ACCT;
    b.daily_loss_auto_liq = daily;
    b.trailing_max_drawdown = trailing;
    b.trailing_max_drawdown_mode = std::move(mode);
    b.trailing_max_drawdown_limit = cap;
    return send(b);
  }
  // Dereferences the lookup unchecked, so an event that creates the state must come first. A fill,
  // a cash report or a read does that; limits() alone does not.
  SessionState& s() { return *engine.states.find(ACCT); }
};

// A step of a scenario and the keys it must fire.
struct Step {
  // Takes the Desk as an argument instead of capturing one, because the tables of steps are built
  // before the Desk they run on exists.
  std::function<std::vector<Alert>(Desk&)> run;
  Keys fired;
};

// Compares the complete list of keys in order, so an empty `fired` asserts silence. A mismatch
// does not stop the run, and later steps still build on the state that the earlier ones left.
void play(Desk& d, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(keys(steps[i].run(d)), steps[i].fired) << "step " << i;
  }
}

// A read of the open P&L, and what it must fire.
Step snap(double open_pnl, Keys fired = {}) {
  // Captures by value, since the step runs long after this call returns. The time is fixed at
  // 10:45 even where a later step is a fill at 10:20; the scenarios depend on the order of calls,
  // not on the clock.
  return {[=](Desk& d) { return d.read(open_pnl, "10:45"); }, std::move(fired)};
}

// The level comes from realized plus open P&L against the daily limit of 1000. After a realized
// -750, an open -100 makes 85 %, but 70 was already announced by the realized ladder; an open -190
// makes 94 % and fires 90. After a realized +500, an open -1100 is just 60 % and stays quiet,
// while -1200 reaches 70 %.
TEST(OpenLoss, LadderFiresEachLevelOncePerPosition) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A long of one contract, without which the reads that follow would be ignored as those of a
  // flat account.
  const Step buy_nq{[](Desk& d) { return d.open(1, 100, "10:00"); }, {}};
  // Back to flat at the entry price: nothing realized, so only the open ladder is in play.
  const Step flat_by_fill{[](Desk& d) { return d.open(-1, 100, "10:20"); }, {}};
  const std::vector<Case> cases = {
      {"each level once, climbing",
       {buy_nq, snap(-500), snap(-700, {"open_loss:70@17"}), snap(-750), snap(-900, {"open_loss:90@17"}),
        snap(-950), snap(-1000, {"open_loss:100@17"}), snap(-1400), snap(-600), snap(-1000)}},
      {"a jump past levels announces only the highest",
       {buy_nq, snap(-950, {"open_loss:90@17"}), snap(-720), snap(-1001, {"open_loss:100@17"})}},
      {"a loss that shrinks does not re-arm a level",
       {buy_nq, snap(-700, {"open_loss:70@17"}), snap(-100), snap(-700)}},
      {"re-armed once flat, by a fill",
       {buy_nq, snap(-950, {"open_loss:90@17"}), flat_by_fill, snap(-950),
        {[](Desk& d) { return d.open(-1, 100, "10:30"); }, {}}, snap(-700, {"open_loss:70@17"})}},
      {"re-armed once flat, by the broker's position report",
       {{[](Desk& d) { return d.pos(2, "10:00"); }, {}}, snap(-700, {"open_loss:70@17"}),
        {[](Desk& d) { return d.pos(0, "10:20"); }, {}}, snap(-700),
        {[](Desk& d) { return d.pos(-1, "10:30"); }, {}}, snap(-710, {"open_loss:70@17"})}},
      {"a level the realized ladder announced is skipped",
       {{[](Desk& d) { return d.cash_at(-750, "09:50"); }, {"daily_loss:70@17"}},
        {[](Desk& d) { return d.pos(1, "10:00"); }, {}}, snap(-100), snap(-190, {"open_loss:90@17"})}},
      {"open profit never fires, even on a losing day",
       {{[](Desk& d) { return d.cash_at(-650, "09:50"); }, {}}, {[](Desk& d) { return d.pos(1, "10:00"); }, {}},
        snap(300), snap(0), snap(-60, {"open_loss:70@17"})}},
      {"a winning day cushions the open loss",
       {{[](Desk& d) { return d.cash_at(500, "09:50"); }, {}}, {[](Desk& d) { return d.pos(1, "10:00"); }, {}},
        snap(-1100), snap(-1200, {"open_loss:70@17"})}},
      {"a flat account never fires", {snap(-900), snap(-2000)}},
      {"no daily limit, no ladder",
       {{[](Desk& d) {
           // Changed inside the step because the Desk does not exist yet when the table is built.
           // A limit of 0 switches the ladder off, so even -5000 stays silent.
           d.cfg.rules.daily_loss_limit = 0;
           return d.open(1, 100, "10:00");
         },
         {}},
        snap(-5000)}},
      {"an unread open P&L changes nothing",
       {buy_nq, {[](Desk& d) { return d.read(std::nullopt, "10:05", 49000); }, {}}, snap(-700, {"open_loss:70@17"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Desk for each case keeps announced levels and config changes from leaking into the
    // next one.
    Desk d;
    play(d, c.steps);
  }
}

TEST(OpenLoss, IsAWarningNotABreak) {
  Desk d;
  d.open(1, 100, "10:00");
  // These reads are 70 %, 90 % and 120 % of the limit, so the highest level, 100, is what the
  // state must remember.
  for (double open : {-700.0, -900.0, -1200.0}) d.read(open, "10:05");
  EXPECT_EQ(d.s().fired_open_pct, 100);
  EXPECT_THAT(d.s().broken_rule_keys, IsEmpty());
  EXPECT_THAT(d.s().break_marks, IsEmpty());
  // is_break() is asked with keys that lack the "@account" suffix, the same form in which
  // broken_rule_keys stores them.
  for (const char* key : {"open_loss:70", "open_loss:100", "broker_daily:25", "broker_trailing:10"}) {
    EXPECT_FALSE(Engine::is_break(key)) << key;
  }
  // The loss realized is the break, as before.
  d.open(-1, 40, "10:10");
  EXPECT_THAT(d.s().broken_rule_keys, ElementsAre("daily_loss:100"));
}

TEST(OpenLoss, FlatReadsShowNoOpenPnl) {
  Desk d;
  // The account is configured, yet it has no state until its first event arrives.
  EXPECT_FALSE(d.engine.states.find(ACCT));
  d.read(-300, "10:00");  // flat: the read is kept as 0, not as an open loss
  EXPECT_EQ(d.s().open_pnl, 0.0);
  // The time of the read is recorded even though its value was discarded for being flat.
  EXPECT_EQ(d.s().open_read_at, ny("10:00"));
  d.open(2, 100, "10:01");
  d.read(-300, "10:02", 49700);
  EXPECT_EQ(d.s().open_pnl_now(), -300.0);
  EXPECT_EQ(d.s().net_liq, 49700.0);
  // Going flat by a fill must clear the stored open P&L at once, with no new read in between. A
  // leftover -300 would go on counting as open after the position is gone.
  d.open(-2, 100, "10:03");
  EXPECT_EQ(d.s().open_pnl_now(), 0.0);
  EXPECT_EQ(d.s().open_pnl, 0.0);
}

TEST(OpenRiskTexts, EveryCallOutInEveryTone) {
  struct Case {
    const char* name;
    // Earlier events in a scenario only set the scene; their alerts are dropped and the last
    // call's are returned.
    std::function<std::vector<Alert>(Desk&)> scenario;  // the alerts of the triggering event
    const char* key;
    const char* severity;
    const char* rule;
    const char* firm;
    const char* blunt;
    const char* brutal;
  } cases[] = {
      {"open loss 70",
       [](Desk& d) {
         d.open(1, 100, "10:00");
         return d.read(-700, "10:01");
       },
       "open_loss:70@17", "calm", "Open loss",
       "Open loss −$700 on NQU6. Closing here puts you at 70 % of your daily limit. Keep your stop where you "
       "planned it.",
       "Open loss −$700 on NQU6. If you close here you're at 70 % of your daily limit. Your stop decides the day.",
       "−$700 open on NQU6. Close here and 70 % of your day is gone. Your stop had better be where you said it was."},
      {"open loss 90 on two contracts",
       [](Desk& d) {
         // Two open contracts make the text join both names. The loss of 920.4 is written as $920
         // and 92 %, and the 79.6 remaining as $80.
         d.open(1, 100, "10:00");
         d.open(-2, 5000, "10:00", ES);
         return d.read(-920.4, "10:01");
       },
       "open_loss:90@17", "urgent", "Open loss",
       "Open loss −$920 on NQU6 and ESU6. Closing here puts you at 92 % of your daily limit, $80 left. Respect "
       "your stop.",
       "Open loss −$920 on NQU6 and ESU6. If you close here you're at 92 % of your daily limit with $80 left. "
       "Don't move that stop.",
       "−$920 open on NQU6 and ESU6. 92 % of your day rides on this one trade, $80 left. Move that stop and the "
       "day is fucked."},
      {"open loss 100 with a realized loss",
       [](Desk& d) {
         d.open(1, 100, "10:00");
         // The 2.5 points lost at $20 each are realized, so an open -1000 makes -1050 in all, the
         // 105 % in the text. The position is opened again afterwards because a flat account has
         // no open loss.
         d.open(-1, 97.5, "10:01");  // -50
         d.open(1, 100, "10:02");
         return d.read(-1000, "10:03");
       },
       "open_loss:100@17", "critical", "Open loss",
       "Open loss −$1000 on NQU6. Closing here puts you past your daily limit (105 %). Get flat.",
       "Open loss −$1000 on NQU6. If you close here you're at 105 % — past your daily limit. This trade is the "
       "day. Get flat.",
       "−$1000 open on NQU6. 105 % of your limit. The day is already over — holding this is praying, not "
       "trading. Get flat NOW."},
      {"broker daily auto-liquidation",
       [](Desk& d) {
         // With the trader's own limit off, only the broker's call-out can fire. Realized -500
         // plus open -300 is -800, which leaves $200 of 1000, or 20 %, and so falls in the 25 %
         // level.
         d.cfg.rules.daily_loss_limit = 0;
         d.limits(1000);
         d.cash_at(-500, "10:00");
         d.pos(1, "10:01");
         return d.read(-300, "10:02");
       },
       "broker_daily:25@17", "urgent", "Broker auto-liquidation",
       "The broker liquidates at −$1000 today. Realized plus open you're at −$800: $200 away.",
       "You're $200 from the broker's auto-liquidation (−$1000 today, realized plus open). It won't warn you — "
       "it will close you out.",
       "$200 from the broker flattening you (−$1000 today). Keep going and they end your day for you."},
      {"broker trailing drawdown",
       [](Desk& d) {
         // The threshold is the start-of-day 50000 less 2500, or 47500. A net liquidation of 48000
         // is $500 above it, 20 % of the drawdown, hence the 25 % level.
         d.limits(std::nullopt, 2500, "EOD");
         d.pos(1, "10:01");
         return d.read(-100, "10:02", 48000, 50000);
       },
       "broker_trailing:25@17", "urgent", "Trailing drawdown",
       "Net liquidation $48000 is $500 above the broker's trailing drawdown at $47500.",
       "You're $500 above the broker's trailing drawdown ($47500). Touch it and the account is gone.",
       "$500 from the trailing drawdown at $47500. Hit that and the account is dead — not the day, the account."},
  };
  struct Tone {
    const char* tone;
    // Pointer to the Case member holding the text for this tone, so one loop can compare all three
    // columns.
    const char* Case::*text;
  } tones[] = {{"firm", &Case::firm}, {"blunt", &Case::blunt}, {"brutal", &Case::brutal}};
  for (const auto& c : cases) {
    for (const auto& t : tones) {
      SCOPED_TRACE(::testing::Message() << c.name << " / " << t.tone);
      Desk d;
      d.cfg.tone = t.tone;
      const auto alerts = c.scenario(d);
      // Demands exactly one alert, which also makes alerts[0] valid below. A scenario that sets
      // off a second rule on its last event fails here.
      ASSERT_EQ(keys(alerts), Keys{c.key});
      EXPECT_EQ(alerts[0].severity, c.severity);
      EXPECT_EQ(alerts[0].rule, c.rule);
      EXPECT_EQ(alerts[0].message, c.*t.text);
      EXPECT_EQ(alerts[0].voice, alerts[0].message);
      EXPECT_EQ(alerts[0].account, "Eval A");
    }
  }
}

TEST(BrokerDaily, TwentyFiveAndTenPercentLeftOncePerDay) {
  // Builds a step from a cash report; the values are captured by copy because the step outlives
  // the call.
  const auto cash = [](double realized, const char* at, Keys fired = {}) {
    return Step{[=](Desk& d) { return d.cash_at(realized, at); }, std::move(fired)};
  };
  struct Case {
    const char* name;
    bool limits_first;  // the broker's $1000 daily auto-liquidation known from the start
    std::vector<Step> steps;
  };
  // Levels go by what is left before the broker's limit, boundary included: -750 of 1000 leaves 25
  // %, -900 leaves 10 %. At -950 just the 10 % call-out is made, and falling back to -800 does not
  // bring the skipped 25 % one. Open P&L is added in, so -500 realized with -420 open leaves 8 %.
  // An auto-liquidation of 0 or nullopt means there is none.
  const std::vector<Case> cases = {
      {"25 then 10, each once", true,
       {cash(-700, "10:00"), cash(-750, "10:01", {"broker_daily:25@17"}), cash(-780, "10:02"),
        cash(-900, "10:03", {"broker_daily:10@17"}), cash(-990, "10:04"), cash(-1200, "10:05")}},
      {"straight to 10 counts 25 as said", true, {cash(-950, "10:00", {"broker_daily:10@17"}), cash(-800, "10:01")}},
      {"a loss that shrinks does not re-arm", true, {cash(-800, "10:00", {"broker_daily:25@17"}), cash(-100, "10:01"),
                                              cash(-800, "10:02")}},
      {"the next day starts afresh", true,
       {cash(-950, "10:00", {"broker_daily:10@17"}),
        {[](Desk& d) { return d.send(CashUpdate{ny("10:00", "2026-06-02"), 49000, ACCT, -800, 0, {}}); },
         {"broker_daily:25@17"}}}},
      {"open P&L counts with the realized", true,
       {cash(-500, "10:00"), {[](Desk& d) { return d.pos(1, "10:01"); }, {}},
        {[](Desk& d) { return d.read(-300, "10:02"); }, {"broker_daily:25@17"}},
        {[](Desk& d) { return d.read(-420, "10:03"); }, {"broker_daily:10@17"}}}},
      {"limits that arrive late are measured at once", false,
       {{[](Desk& d) { return d.limits(std::nullopt); }, {}}, cash(-800, "10:00"),
        {[](Desk& d) { return d.limits(1000); }, {"broker_daily:25@17"}},
        {[](Desk& d) { return d.limits(1000); }, {}}}},
      {"no daily auto-liquidation, no call-out", false, {{[](Desk& d) { return d.limits(0); }, {}}, cash(-999, "10:00")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.cfg.rules.daily_loss_limit = 0;  // the trader's own ladder stays out of it
    // Sent before any cash report, so the limits have to be held until there is a result to
    // measure.
    if (c.limits_first) d.limits(1000);
    play(d, c.steps);
  }
}

// The threshold is a base less the drawdown of 2500, held down to the cap when there is one. End
// of day uses the start-of-day 50000 and gives 47500; real time uses the peak of 51000 and gives
// 48500, which a cap of 48000 lowers to 48000. The distance is the latest net liquidation, 50000,
// less that threshold.
TEST(BrokerTrailing, ThresholdByModeAndCap) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::optional<double> cap;
    bool sod_from_snapshot;  // else from the cash report's start-of-day balance
    std::optional<double> threshold;
    std::optional<double> to_trailing;
  } cases[] = {
      // Start of day 50000; net liq read 51000, then 50000.
      {"end of day: today's peak does not move it", "EOD", std::nullopt, true, 47500, 2500},
      {"no mode trails like end of day", std::nullopt, std::nullopt, true, 47500, 2500},
      {"real time: trails today's peak", "RealTime", std::nullopt, true, 48500, 1500},
      {"the broker's limit caps the trail", "RealTime", 48000, true, 48000, 2000},
      {"a cap above the trail changes nothing", "EOD", 49000, true, 47500, 2500},
      {"start of day from the cash report", "EOD", std::nullopt, false, 47500, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.limits(1000, 2500, c.mode, c.cap);
    // Has to come before the reads, which carry no start-of-day value in this case.
    if (!c.sod_from_snapshot) d.cash_at(0, "09:45", 50000);
    const std::optional<double> sod = c.sod_from_snapshot ? std::optional<double>(50000) : std::nullopt;
    // The higher value comes first so that it becomes the day's peak; the lower one after it is
    // what the distance is measured from.
    d.read(0, "10:00", 51000, sod);
    d.read(0, "10:05", 50000, sod);
    const auto dist = d.engine.broker_distance(ACCT, d.s());
    ASSERT_TRUE(dist);
    EXPECT_EQ(dist->trailing_drawdown, 2500.0);
    EXPECT_EQ(dist->trailing_threshold, c.threshold);
    EXPECT_EQ(dist->to_trailing, c.to_trailing);
  }

  Desk unknown;
  unknown.limits(std::nullopt, 2500, "EOD");
  unknown.read(0, "10:00", 51000);  // no start-of-day value anywhere: no threshold to measure
  const auto dist = unknown.engine.broker_distance(ACCT, unknown.s());
  ASSERT_TRUE(dist);
  // The drawdown amount alone is enough for a result, but the fields that need a start of day stay
  // empty rather than being 0.
  EXPECT_FALSE(dist->trailing_threshold);
  EXPECT_FALSE(dist->to_trailing);
  EXPECT_FALSE(dist->daily_auto_liq);
  EXPECT_FALSE(unknown.engine.broker_distance(99, unknown.s())) << "an account the broker named nothing for";
}

TEST(BrokerTrailing, CallsOutNearTheThresholdOncePerDay) {
  Desk d;
  d.limits(std::nullopt, 2000, "EOD");
  // The start of day stays at 50000 and the drawdown is 2000, so the threshold is 48000
  // throughout. 48500 leaves exactly 25 %, and 48150 leaves 150, or 7.5 %. Below the threshold, at
  // 47000, both levels have been used and nothing more is said.
  const auto at = [&](double net_liq, const char* when) { return keys(d.read(0, when, net_liq, 50000)); };
  EXPECT_THAT(at(48600, "10:00"), IsEmpty());  // 600 of 2000 left: 30 %
  EXPECT_THAT(at(48500, "10:01"), ElementsAre("broker_trailing:25@17"));
  EXPECT_THAT(at(48400, "10:02"), IsEmpty());
  EXPECT_THAT(at(48150, "10:03"), ElementsAre("broker_trailing:10@17"));
  EXPECT_THAT(at(47000, "10:04"), IsEmpty());
}

TEST(BrokerLimitsEvents, LooserOwnLimitIsSaidOncePerPairOfValues) {
  const std::string said =
      "Your daily limit ($1,200) is looser than the broker's auto-liquidation ($1,000) on Eval A: the broker will "
      "stop you first";
  Desk d;
  LogCapture log("kestrin.rules", spdlog::level::debug);
  d.cfg.rules.daily_loss_limit = 1200;
  d.limits(1000);
  d.limits(1000);
  d.cash_at(-100, "10:00");
  d.cash_at(-200, "10:01");
  // The capture also holds lines of lower severity, so the warnings are picked out by level and
  // read anew at each call.
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& [level, text] : log.lines()) {
      if (level == spdlog::level::warn) out.push_back(text);
    }
    return out;
  };
  // Four events have seen the same pair of limits by now, two settings messages and two cash
  // reports, and they yield one warning.
  EXPECT_THAT(warnings(), ElementsAre(said));
  EXPECT_EQ(d.engine.looser_text(ACCT, d.s()), said);

  d.cfg.rules.daily_loss_limit = 1000;  // equal is not looser
  // Being equal also forgets the pair already warned about, which is why 1200 against 1000 is
  // logged a second time below.
  d.cash_at(-210, "10:02");
  EXPECT_EQ(d.engine.looser_text(ACCT, d.s()), "");
  d.cfg.rules.daily_loss_limit = 1200;  // looser again: said again
  d.cash_at(-220, "10:03");
  d.cfg.rules.daily_loss_limit = 2500;  // another pair
  d.cash_at(-230, "10:04");
  EXPECT_THAT(warnings(), ElementsAre(said, said,
                                      "Your daily limit ($2,500) is looser than the broker's auto-liquidation "
                                      "($1,000) on Eval A: the broker will stop you first"));

  Desk off;  // no own limit is not looser than any
  off.cfg.rules.daily_loss_limit = 0;
  off.limits(1000);
  off.cash_at(-100, "10:00");
  EXPECT_EQ(off.engine.looser_text(ACCT, off.s()), "");
}

TEST(BrokerLimitsEvents, BeforeAnyDayTheyRollNoDay) {
  Desk d;
  LogCapture log("kestrin.rules", spdlog::level::debug);
  d.cfg.rules.daily_loss_limit = 1200;
  BrokerLimits b;
  b.account_id = ACCT;
  // Dated two days after the 1st, the date that the later fill carries, so a day taken from this
  // event would show up below.
  b.ts = ny("10:00", "2026-06-03");
  b.daily_loss_auto_liq = 1000;
  EXPECT_THAT(d.send(b), IsEmpty());
  EXPECT_FALSE(d.engine.states.find(ACCT)) << "no state, so no day, from the broker's settings";
  EXPECT_TRUE(log.has(spdlog::level::warn, "Your daily limit ($1,200) is looser than the broker's auto-liquidation "
                                           "($1,000) on Eval A: the broker will stop you first"));
  EXPECT_TRUE(log.has(spdlog::level::info, "broker limits for Eval A: daily auto-liquidation $1000 · trailing "
                                           "drawdown none"));
  Event m = MarginUpdate{ny("10:00", "2026-06-04"), ACCT, 48000, 48500, 1200, {}};
  // Margin figures are stored under the broker's data for the account and, like the limits, create
  // no state.
  EXPECT_THAT(d.engine.process(m), IsEmpty());
  EXPECT_FALSE(d.engine.states.find(ACCT));
  EXPECT_EQ(d.engine.broker.at(ACCT).margin->auto_liq_level, 48000.0);

  // The day comes from the first trading event, and a later settings change on another date keeps it.
  d.open(1, 100, "10:00");
  EXPECT_EQ(d.s().day, date::year{2026} / 6 / 1);
  b.ts = ny("10:00", "2026-06-05");
  b.daily_loss_auto_liq = 900;
  // The new limit must replace the old one even though the event's date is ignored for the trading
  // day.
  d.send(b);
  EXPECT_EQ(d.s().day, date::year{2026} / 6 / 1);
  EXPECT_EQ(d.engine.broker.at(ACCT).limits->daily_loss_auto_liq, 900.0);
  for (const auto& [level, text] : log.lines()) EXPECT_EQ(text.find("new trading day"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvora
