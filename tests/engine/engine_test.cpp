/*
 * Drives a configured Engine with single events and checks what comes out: the returned alerts,
 * the per-account state, the captured rules log and the calls to the coach. An event is first tied
 * to an account and a trading day, then changes that account's state, and the coach sees it after
 * the rule checks. Latches, seen fill ids and books persist between events, so the order of sends
 * within a test is part of what it checks. Table cases build a new Harness each to start without
 * that history.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include "engine/engine_harness.h"

namespace halvora {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// Account 0 on a fill means that none was given. The account of the fill's order decides first,
// then the only known account; with no account known the fill stays on 0.
TEST(EngineAttribution, FillWithoutAccountFindsItsAccount) {
  struct Case {
    const char* name;
    std::vector<Event> before;  // accounts and orders seen first
    long long order_id;
    long long expected;         // the account the fill lands on
  } cases[] = {
      {"one known account", {AccountInfo{17, "Eval A"}}, 0, 17},
      {"two accounts, through the order",
       {AccountInfo{17, "Eval A"}, AccountInfo{18, "Eval B"}, OrderUpdate{ny("10:00"), 900, "Working", 18}},
       900,
       18},
      {"order without account falls back to the sole account",
       {AccountInfo{17, "Eval A"}, OrderUpdate{ny("10:00"), 900, "Working", 0}},
       900,
       17},
      {"no account known stays on 0", {}, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (auto e : c.before) h.send(e);
    // Kept in a named variable and passed to process directly, because the engine writes the
    // account into the event. Harness::send takes a copy, and the change would be lost.
    Event fill = Fill{ny("10:01"), 1, NQ, "Buy", 1, 100.0, 0, c.order_id};
    h.engine.process(fill);
    EXPECT_EQ(std::get<Fill>(fill).account_id, c.expected);  // written into the event for later readers
    // Must be fatal, since the next line dereferences the pointer.
    ASSERT_NE(h.engine.states.find(c.expected), nullptr);
    EXPECT_EQ(h.engine.states.find(c.expected)->trades_today, 1);
  }
}

// With two accounts and order 900 not yet seen, the engine can't tell where the fill belongs. It
// must leave no trace of the fill, or the later delivery would count as a repeat.
TEST(EngineAttribution, UnattributableFillIsSkippedUntilItsOrderIsSeen) {
  Harness h;
  LogCapture log("kestrin.rules", spdlog::level::debug);
  h.account(17, "Eval A");
  h.account(18, "Eval B");
  Event fill = Fill{ny("10:01"), 555, NQ, "Buy", 1, 100.0, 0, 900};
  EXPECT_THAT(h.engine.process(fill), IsEmpty());
  EXPECT_TRUE(log.has(debug, "fill 555 unattributable yet (multi-account) — skipping"));
  // Neither the two account names nor the skipped fill may create a state.
  EXPECT_TRUE(h.engine.states.empty());

  h.send(OrderUpdate{ny("10:00"), 900, "Filled", 18});
  // The same fill id comes again, now that order 900 points to account 18. It counts as one trade
  // because the first attempt didn't record the id as seen.
  Event again = Fill{ny("10:01"), 555, NQ, "Buy", 1, 100.0, 0, 900};
  h.engine.process(again);
  EXPECT_EQ(std::get<Fill>(again).account_id, 18);
  EXPECT_EQ(h.state(18).trades_today, 1);
  EXPECT_TRUE(h.state(18).seen_fill_ids.contains(555));
}

// Without a trade date the day is the event's local date: 20:01 in New York is already 00:01 UTC
// on 2 June, yet it still belongs to 1 June. A set trade date overrides the clock, and an older
// event never moves the day back.
TEST(EngineTradingDay, RollsForwardOnlyAndLogsTheNewDay) {
  struct Case {
    const char* name;
    std::optional<date::year_month_day> trade_date;
    Instant first, second;
    bool rolled;
  } cases[] = {
      {"replay: local midnight starts a new day", {}, ny("23:59"), ny("00:01", "2026-06-02"), true},
      {"replay: utc midnight is not local midnight", {}, ny("19:59"), ny("20:01"), false},
      {"live: the broker's trade date holds both", date::year{2026} / 6 / 1, ny("23:59"), ny("00:01", "2026-06-02"),
       false},
      {"a late event stays on the current day", {}, ny("00:01", "2026-06-02"), ny("23:59"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    LogCapture log("kestrin.rules", spdlog::level::debug);
    h.engine.trade_date = c.trade_date;
    h.fill("Buy", 1, 100, c.first);
    // Copied before the second fill, which may change the state's day.
    const auto day_one = h.state().day;
    h.fill("Buy", 1, 100, c.second);
    // In the late-event case 2 June is the first day seen, and a first day is set without this
    // line, so the log must stay free of it there as well.
    const bool logged = log.has(info, "── new trading day 2026-06-02 — counters reset ──");
    EXPECT_EQ(logged, c.rolled);
    // Fresh books make the second buy a new entry; on the same day it scales in.
    EXPECT_EQ(h.state().books.at(NQ).net, c.rolled ? 1 : 2);
    EXPECT_EQ(h.state().day != day_one, c.rolled);
  }
}

TEST(EngineTradingDay, FirstEventSetsTheDayQuietlyAndTradeDateMovesIt) {
  Harness h;
  LogCapture log("kestrin.rules", spdlog::level::debug);
  h.engine.trade_date = date::year{2026} / 6 / 1;
  h.buy(1, 100, "10:00");
  EXPECT_EQ(h.state().day, date::year{2026} / 6 / 1);
  // Going from no day to the first one resets nothing worth announcing, so no message may mention
  // a new day.
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("new trading day"), std::string::npos);
  // Only the trade date moves; the next fill is still stamped 1 June. The roll therefore comes
  // from the broker's date, not from the event's time.
  h.engine.trade_date = date::year{2026} / 6 / 2;
  // The same fill id on a new day is a new fill.
  h.send(Fill{ny("10:05"), 1, NQ, "Buy", 1, 100.0, 0, 0});
  EXPECT_TRUE(log.has(info, "── new trading day 2026-06-02 — counters reset ──"));
  // The harness gave its first buy id 1 as well. One trade here shows that the seen ids and the
  // old count were both cleared by the roll; without it the fill would be dropped as a repeat.
  EXPECT_EQ(h.state().trades_today, 1);
  EXPECT_EQ(h.state().books.at(NQ).net, 1);
}

TEST(EngineProcess, RepeatedFillIsSilentAndNeverReviewed) {
  Harness h;
  auto coach = std::make_shared<RecordingCoach>();
  h.engine.set_coach(coach);
  // 08:00 lies before the 9:30 start of the session, so the first delivery surely raises an alert
  // and the silence of the repeat means something.
  Event first = Fill{ny("08:00"), 42, NQ, "Buy", 1, 100.0, 0, 0};
  EXPECT_THAT(keys(h.engine.process(first)), ElementsAre("out_of_session"));
  ASSERT_EQ(coach->calls.size(), 1u);
  EXPECT_THAT(keys(coach->calls[0].second), ElementsAre("out_of_session"));  // sees the checks' alerts first

  // The capture begins after the first fill, so whatever it holds was written by the repeat.
  LogCapture log("kestrin.rules", spdlog::level::debug);
  Event repeat = first;
  EXPECT_THAT(h.engine.process(repeat), IsEmpty());
  EXPECT_EQ(coach->calls.size(), 1u);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(h.state().trades_today, 1);
}

// A coach alert is returned after the rule alerts and gets the account suffix, "coach:0" becoming
// "coach:0@0". It must not enter broken_rule_keys, or the aggregate would count advice as a rule
// break.
TEST(EngineProcess, CoachAlertsJoinButAreNoRuleBreaks) {
  Harness h;
  auto coach = std::make_shared<RecordingCoach>();
  coach->reply = {Alert{"coach:0", "calm", "Coach", "Breathe.", "Breathe.", ""}};
  h.engine.set_coach(coach);
  const auto alerts = h.buy(1, 100, "08:00");
  EXPECT_THAT(keys(alerts), ElementsAre("out_of_session", "coach:0@0"));
  EXPECT_THAT(h.state().broken_rule_keys, ElementsAre("out_of_session"));
  EXPECT_EQ(h.engine.aggregate().rule_breaks, 1);
}

// While seeding, past events rebuild the state: the checks run and set their latches, but no rule
// break is recorded and the coach isn't asked. With a limit of 1000, a loss of 950 is 95 % and
// sets the 90 step, so 960 stays quiet afterwards and 1000 raises the 100 step.
TEST(EngineProcess, SeedingRunsChecksButRecordsAndReviewsNothing) {
  Harness h;
  auto coach = std::make_shared<RecordingCoach>();
  h.engine.set_coach(coach);
  h.engine.seeding = true;
  const auto alerts = h.cash(-950, "10:00");
  EXPECT_THAT(keys(alerts), ElementsAre("daily_loss:90@0"));  // returned, the router drops them
  EXPECT_EQ(h.state().fired_loss_pct, 90);
  EXPECT_TRUE(h.state().broken_rule_keys.empty());
  EXPECT_TRUE(coach->calls.empty());

  h.engine.seeding = false;
  EXPECT_THAT(h.cash(-960, "10:01"), IsEmpty());  // already announced before the restart
  EXPECT_THAT(keys(h.cash(-1000, "10:02")), ElementsAre("daily_loss:100@0"));
  EXPECT_THAT(h.state().broken_rule_keys, ElementsAre("daily_loss:100"));
  // Both reports after seeding reach the coach, including the one at -960 that raised no alert.
  EXPECT_EQ(coach->calls.size(), 2u);
}

// Messages get the account's name in front once more than one account is known, by name or by
// state. Keys carry "@" and the account id, except for out_of_session, which concerns the trader's
// clock and has no account, suffix or prefix.
TEST(EngineScoping, KeysAccountsAndPrefixes) {
  struct Case {
    const char* name;
    std::vector<Event> setup;
    Event trigger;
    std::vector<std::string> keys;
    std::vector<std::string> accounts;
    std::vector<std::string> messages;
  } cases[] = {
      {"no accounts: account 0, no prefix",
       {},
       PositionUpdate{ny("10:00"), NQ, 7, 0, 100.0},
       {"oversize:4012@0"},
       {"account"},
       {"You're +7 NQU6 — over your 5 max. Trim back to size."}},
      {"one named account: no prefix",
       {AccountInfo{17, "Eval A"}},
       PositionUpdate{ny("10:00"), NQ, 7, 17, 100.0},
       {"oversize:4012@17"},
       {"Eval A"},
       {"You're +7 NQU6 — over your 5 max. Trim back to size."}},
      {"two accounts: prefixed message",
       {AccountInfo{17, "Eval A"}, AccountInfo{18, "Eval B"}},
       PositionUpdate{ny("10:00"), NQ, 7, 17, 100.0},
       {"oversize:4012@17"},
       {"Eval A"},
       {"[Eval A] You're +7 NQU6 — over your 5 max. Trim back to size."}},
      {"two states without names: multi-account too",
       {PositionUpdate{ny("09:59"), NQ, 1, 5, 100.0}},
       PositionUpdate{ny("10:00"), NQ, 7, 6, 100.0},
       {"oversize:4012@6"},
       {"acct 6"},
       {"[acct 6] You're +7 NQU6 — over your 5 max. Trim back to size."}},
      {"out of session stays global",
       {AccountInfo{17, "Eval A"}, AccountInfo{18, "Eval B"}},
       Fill{ny("08:00"), 1, NQ, "Buy", 6, 100.0, 17, 0},
       {"out_of_session", "oversize:4012@17"},
       {"", "Eval A"},
       {"It's 8:00 AM — outside your session windows. Sit this one out.",
        "[Eval A] You're +6 NQU6 — over your 5 max. Trim back to size."}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (auto e : c.setup) h.send(e);
    const auto alerts = h.send(c.trigger);
    // Fatal because the loop indexes the expected accounts and messages by the number of alerts
    // returned.
    ASSERT_EQ(keys(alerts), c.keys);
    for (std::size_t i = 0; i < alerts.size(); ++i) {
      EXPECT_EQ(alerts[i].account, c.accounts[i]);
      EXPECT_EQ(alerts[i].message, c.messages[i]);
      // Searching backwards from position 0 can match only at the very start, so npos means that
      // the spoken line doesn't begin with a bracket.
      EXPECT_EQ(alerts[i].voice.rfind("[", 0), std::string::npos) << "the spoken line is never prefixed";
    }
  }
}

TEST(EngineScoping, EachAccountHasItsOwnRulesAndLatches) {
  Harness h;
  // Overrides are looked up by account name, so they apply to id 18 only through the AccountInfo
  // below. The harness has already built its engine here; the limit of 10 checked below relies on
  // the engine seeing this later change.
  h.cfg.account_rule_overrides["Eval B"] = {{"max_contracts", 10}};
  h.account(17, "Eval A");
  h.account(18, "Eval B");
  EXPECT_THAT(keys(h.position(NQ, 7, 100, "10:00", 17)), ElementsAre("oversize:4012@17"));
  EXPECT_THAT(h.position(NQ, 7, 100, "10:00", 18), IsEmpty());  // its own max is 10
  EXPECT_THAT(keys(h.position(NQ, 11, 100, "10:01", 18)), ElementsAre("oversize:4012@18"));
  EXPECT_THAT(h.position(NQ, 8, 100, "10:02", 17), IsEmpty());  // account 17's latch is still set
  EXPECT_EQ(h.engine.states.size(), 2u);
}

TEST(EngineProcess, NamesContractsAccountsAndAggregates) {
  Harness h;
  EXPECT_EQ(h.engine.symbol(NQ), "NQU6");
  EXPECT_EQ(h.engine.symbol(99), "#99");
  EXPECT_EQ(h.engine.account_name(0), "account");
  EXPECT_EQ(h.engine.account_name(17), "acct 17");
  h.account(17, "Eval A");
  EXPECT_EQ(h.engine.account_name(17), "Eval A");
  EXPECT_TRUE(h.engine.states.empty());  // names touch no state

  h.send(Fill{ny("08:00"), 1, NQ, "Buy", 1, 100.0, 17, 0});
  h.send(Fill{ny("10:00"), 2, NQ, "Sell", 1, 90.0, 17, 0});
  h.send(Fill{ny("10:00"), 3, NQ, "Buy", 1, 100.0, 18, 0});
  // Sums over both accounts: one contract sold 10 points lower at $20 per point loses $200. The
  // two buys are entries and count as trades, while the closing sell doesn't. The 08:00 fill is
  // the one rule break.
  const Aggregate agg = h.engine.aggregate();
  EXPECT_DOUBLE_EQ(agg.pnl, -200);
  EXPECT_EQ(agg.trades, 2);
  EXPECT_EQ(agg.accounts, 2);
  EXPECT_EQ(agg.rule_breaks, 1);

  // Drops the per-account states alone; account and contract names survive, so later events still
  // resolve them.
  h.engine.reset_states();
  EXPECT_TRUE(h.engine.states.empty());
  EXPECT_EQ(h.engine.aggregate().accounts, 0);
  EXPECT_EQ(h.engine.account_name(17), "Eval A");
  EXPECT_EQ(h.engine.symbol(NQ), "NQU6");
}

// Contract 777 has a name but no configured instrument, and 778 has neither. Both are still booked
// at $1 per point, so the closed trade over 10 points makes $10.
TEST(EngineProcess, UnknownMultiplierWarnsEveryTimeAndAssumesOneDollar) {
  Harness h;
  LogCapture log("kestrin.rules", spdlog::level::debug);
  h.send(ContractInfo{777, "ZBU6"});
  h.fill("Buy", 1, 100, ny("10:00"), 777);
  h.fill("Sell", 1, 110, ny("10:01"), 777);
  h.fill("Buy", 1, 100, ny("10:02"), 778);
  const std::string named = "no multiplier configured for ZBU6 — assuming $1/pt (add it under instruments: in config.yaml)";
  int warned = 0;
  // Counts exact matches only, which leaves out the warning for 778. The two fills of 777 must
  // give two warnings, not one per contract.
  for (auto& [lvl, text] : log.lines()) warned += lvl == warn && text == named;
  EXPECT_EQ(warned, 2);
  EXPECT_TRUE(log.has(warn, "no multiplier configured for 778 — assuming $1/pt (add it under instruments: in config.yaml)"));
  EXPECT_DOUBLE_EQ(h.state().realized_pnl, 10);
}

// Until a cash report arrives, P&L is computed from fills: 10 points down at $20 is -200. The
// first report replaces it with the broker's -250 and sets broker_pnl, after which fills no longer
// change it.
TEST(EngineProcess, CashReportOwnsTheDayPnlOnceItArrives) {
  Harness h;
  LogCapture log("kestrin.rules", spdlog::level::debug);
  h.buy(1, 100, "10:00");
  h.sell(1, 90, "10:01");
  EXPECT_DOUBLE_EQ(h.state().realized_pnl, -200);

  h.send(CashUpdate{ny("10:02"), 49800.0, 0, -250.0, 50050.0, {}});
  EXPECT_TRUE(h.state().broker_pnl);
  EXPECT_DOUBLE_EQ(h.state().realized_pnl, -250);
  EXPECT_DOUBLE_EQ(h.state().sod_balance, 50050);
  EXPECT_EQ(h.state().cash_balance, 49800);
  EXPECT_TRUE(log.has(info, "cash $49800.00 · realized today $-250.00"));

  // A losing fill now moves neither the P&L nor the loss alerts; the next cash report does.
  h.buy(1, 100, "10:03");
  // This trade loses 40 points, or $800. Added to -250 it would make -1050 and break the 1000
  // limit, so an empty result shows that fills no longer feed the loss check.
  EXPECT_THAT(h.sell(1, 60, "10:04"), IsEmpty());
  EXPECT_DOUBLE_EQ(h.state().realized_pnl, -250);
  // The fills above wrote log lines; they are cleared so that the check sees only what the
  // repeated report writes.
  log.clear();
  h.send(CashUpdate{ny("10:02"), 49800.0, 0, -250.0, 0.0, {}});
  EXPECT_THAT(log.lines(), IsEmpty()) << "an unchanged report is not logged again";
  EXPECT_DOUBLE_EQ(h.state().sod_balance, 50050) << "a zero start-of-day balance is not taken";
  // The loss jumps from 25 % to 105 % of the limit in one report, and only the highest step
  // reached is announced, without the 90 step on the way.
  EXPECT_THAT(keys(h.cash(-1050, "10:05")), ElementsAre("daily_loss:100@0"));
  EXPECT_DOUBLE_EQ(h.state().peak_pnl, 0);
}

TEST(EngineProcess, LogLinesOfFillsTripsPositionsAndOrders) {
  Harness h;
  LogCapture log("kestrin.rules", spdlog::level::debug);
  h.buy(2, 18250, "10:00");
  h.sell(2, 18250.25, "10:01");
  h.buy(1, 18250, "10:02");
  h.sell(1, 18249.5, "10:03");
  h.position(MNQ, -3, 18250.125, "10:04");
  h.position(MNQ, -3, 18250.125, "10:05");  // unchanged: no line
  h.position(MNQ, 0, 0, "10:06");
  h.send(OrderUpdate{ny("10:07"), 900, "Filled", 0});
  // Compares the whole list in order, so an extra line, such as one for the unchanged position,
  // fails as surely as a missing one.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "fill: Buy 2 NQU6 @ 18250.0  (net +2, day PnL $0)",
                                "fill: Sell 2 NQU6 @ 18250.25  (net +0, day PnL $10)",
                                "round trip closed on NQU6: +$10",
                                "fill: Buy 1 NQU6 @ 18250.0  (net +1, day PnL $10)",
                                "fill: Sell 1 NQU6 @ 18249.5  (net +0, day PnL $0)",
                                "round trip closed on NQU6: -$10",
                                "position: MNQU6 net -3 @ 18250.12",
                                "position: MNQU6 net +0 @ 0.00",
                                "order 900 -> Filled",
                            }));
  EXPECT_EQ(log.lines().back().level, debug);
  EXPECT_EQ(h.state().last_fill_desc, "SELL 1 NQU6");
  // A net of 0 removes the live position instead of storing it as zero, whereas the fill book
  // below stays in place with a net of 0.
  EXPECT_TRUE(h.state().live_positions.empty());
  EXPECT_TRUE(h.state().books.at(NQ).net == 0);
}

TEST(EngineProcess, ZeroQuantityOnAFlatBookIsSkipped) {
  Harness h;
  LogCapture log("kestrin.rules", spdlog::level::debug);
  auto coach = std::make_shared<RecordingCoach>();
  h.engine.set_coach(coach);
  // Sent outside the session on purpose: if the checks ran on it, out_of_session would show up in
  // the result.
  Event zero = Fill{ny("08:00"), 9, NQ, "Buy", 0, 100.0, 0, 0};
  EXPECT_THAT(h.engine.process(zero), IsEmpty());
  EXPECT_TRUE(log.has(debug, "fill 9 has no quantity on a flat book — skipped"));
  EXPECT_EQ(h.state().trades_today, 0);
  // An average over zero contracts would be 0/0, and a NaN would fail this comparison and spoil
  // later averages. The buy below then has to start cleanly at 100.
  EXPECT_EQ(h.state().books.at(NQ).avg_price, 0.0);
  EXPECT_TRUE(coach->calls.empty());
  EXPECT_THAT(keys(h.buy(1, 100, "10:00")), IsEmpty());
  EXPECT_DOUBLE_EQ(h.state().books.at(NQ).avg_price, 100.0);
}

}  // namespace
}  // namespace halvora
