/*
 * Drives a small trading engine with fills and broker messages, then checks the JSON message that
 * the dashboard is sent about it. A Dashboard holds the engine, the two feed rings, the session
 * history and fixed clocks; its sources() hands them to snapshot(), and build() does both in one
 * call. Tests change those members first and build afterwards, since a message shows only the
 * state at the time of the call. Building is not free of effects: once an account and a trading
 * day are known, it records today in the history. Many checks compare dumped text, so key order
 * and number form count as well as values. The later tests hold snapshot_text() to the same bytes
 * and the same refusals as dumping the snapshot.
 */
#include "dashboard/state.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "engine/engine_harness.h"
#include "engine/history.h"

namespace halvora {
namespace {

using testing::Harness;
using testing::NQ;
using testing::ES;
using testing::MNQ;
using testing::ny;

// A small engine driven with events, the server's rings and an in-memory history.
struct Dashboard {
  Harness h;
  FeedRing alerts;
  FeedRing fills;
  // Lives as long as the Dashboard, so a day recorded by one build is still there for the next one
  // in the same test.
  SessionHistory history;
  std::string conn = "connected";
  // Empty unless a test sets it. In replay mode it stands in for the wall clock in cooldowns, fill
  // ages and the session window.
  std::optional<Instant> sim_ts;
  std::optional<Instant> last_sync;
  // Fixed, so ages come out exact. 10:30 in New York on 2026-06-01 is 14:30 UTC, and a fill at
  // 10:20 is 600 seconds old.
  Instant wall = ny("10:30");
  bool onboarded = true;

  // When false, sources() passes a null history pointer, which snapshots must accept.
  bool use_history = true;

  ojson build(std::string_view mode = "live") { return snapshot(sources(mode)); }
  // Reads the members as they stand at this call, so a change to the clock, history switch or
  // onboarding flag shows in the next build without further setup.
  StateSources sources(std::string_view mode = "live") {
    return StateSources{.engine = h.engine,
                     .cfg = h.cfg,
                     .mode = mode,
                     .dispatcher = nullptr,
                     .alerts = alerts,
                     .fills = fills,
                     .sim_ts = sim_ts,
                     .last_sync = last_sync,
                     .wall_now = wall,
                     .conn_state = conn,
                     .conn_detail = "",
                     .autostart = false,
                     .onboarded = onboarded,
                     .history = use_history ? &history : nullptr};
  }
  // Buys and sells one NQ contract on the account: 20 dollars a point.
  void trip(long long account, double entry, double exit, const std::string& in, const std::string& out) {
    // The contract count is fixed at one, so the result is (exit - entry) * 20: in at 100 and out
    // at 95 gives -100. Both fills must name the same account, or the second would open a short
    // elsewhere instead of closing the trade.
    h.fill("Buy", 1, entry, ny(in), NQ, account);
    h.fill("Sell", 1, exit, ny(out), NQ, account);
  }
};

// Returns the keys in the object's own iteration order, which lets a test compare order and not
// just membership.
std::vector<std::string> keys_of(const ojson& obj) {
  std::vector<std::string> out;
  for (const auto& item : obj.items()) out.push_back(item.key());
  return out;
}

TEST(DashboardState, TopLevelKeysInOrder) {
  Dashboard d;
  const ojson msg = d.build();
  // Comparing vectors makes this fail on a moved key as well as on an added or dropped one, so a
  // new top-level field has to be entered here at its place.
  EXPECT_EQ(keys_of(msg),
            (std::vector<std::string>{"mode", "env", "conn", "syncing", "discipline", "rules", "structure", "autostart",
                                      "snooze_left_s", "snoozes_used", "version", "needs_onboarding", "breach", "coach",
                                      "sync_age", "open_age", "open_risk_seconds", "now", "tz", "loss_limit",
                                      "max_trades", "max_consec", "max_contracts", "window", "accounts", "agg", "curve",
                                      "alerts", "fills"}));
  EXPECT_EQ(msg["version"], std::string(HALVORA_VERSION));
  // New York is four hours behind UTC in June, hence 14:30 for a wall clock of 10:30.
  EXPECT_EQ(msg["now"], "2026-06-01T14:30:00+00:00");
  EXPECT_EQ(msg["tz"], "America/New_York");
  EXPECT_EQ(msg["window"], "RTH");
  EXPECT_EQ(msg["snooze_left_s"], 0.0);
  EXPECT_EQ(msg["open_risk_seconds"], 2.0);
}

// With no accounts the message keeps its full shape: sums are zero, lists are empty, and limits or
// risks that nobody supplies are null rather than left out.
TEST(DashboardState, NoAccountYetWhileConnectedIsSyncing) {
  Dashboard d;
  const ojson msg = d.build();
  EXPECT_EQ(msg["syncing"], true);
  EXPECT_EQ(msg["accounts"], ojson::array());
  // Compared as text because JSON equality treats 0 and 0.0 as the same number and, for a whole
  // object, would not show which form was written.
  EXPECT_EQ(msg["agg"].dump(),
            R"({"pnl":0.0,"loss_pct":0.0,"trades":0,"streak":0,"cooldown_left_s":0,"cooldown_acct":null,)"
            R"("positions":[],"risk":null,"risk_acct":null,"week":{"pnl":0.0,"limit":null,"pct":null},)"
            R"("limits":{"daily_loss_limit":null,"max_trades_per_day":null,)"
            R"("max_consecutive_losses":null,"cooldown_minutes":null,"revenge_window_seconds":null,"max_contracts":null,)"
            R"("weekly_loss_limit":null,"daily_profit_target":null,"profit_giveback_pct":null,"max_loss_per_trade":null},)"
            R"("open_pnl":null,"broker":null,"broker_acct":null})");
  EXPECT_EQ(msg["breach"], nullptr);
  EXPECT_EQ(msg["needs_onboarding"], false);
  EXPECT_EQ(msg["discipline"].dump(),
            R"({"streak":0,"best":0,"clean_days":0,"traded_days":0,"recent":[],"today":"2026-06-01","days":[],)"
            R"("breaks_today":0,"clean_today":false,"grade":null})");
  // The build above must leave no record behind: without an account there is no day to record.
  EXPECT_TRUE(d.history.days().empty());
}

TEST(DashboardState, ConnectionAndSyncingByMode) {
  struct Case {
    const char* name;
    const char* mode;
    const char* conn;
    bool with_account;
    const char* expected_conn;
    bool syncing;
  } cases[] = {
      {"live, connected, no account", "live", "connected", false, R"({"state":"connected","detail":"why"})", true},
      {"live, connected, one account", "live", "connected", true, R"({"state":"connected","detail":"why"})", false},
      {"live, waiting for a token", "live", "waiting_token", false, R"({"state":"waiting_token","detail":"why"})",
       false},
      {"replay ignores the controller", "replay", "connected", false, R"({"state":"replay","detail":""})", false},
  };
  // Syncing needs three things together: live mode, a connected state and no account yet. Each of
  // the last three cases takes away one of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d;
    if (c.with_account) d.h.account(17, "Eval A");
    // Built by hand to give a connection detail. The fields left out keep their defaults, so this
    // also covers a snapshot with no history and no sync time.
    StateSources src{.engine = d.h.engine, .cfg = d.h.cfg, .mode = c.mode, .alerts = d.alerts, .fills = d.fills,
                     .wall_now = d.wall, .conn_state = c.conn, .conn_detail = "why"};
    const ojson msg = snapshot(src);
    // Parsing and dumping the expected text puts both sides through the same writer, so spacing in
    // the table cannot matter while key order still does.
    EXPECT_EQ(msg["conn"].dump(), ojson::parse(c.expected_conn).dump());
    EXPECT_EQ(msg["syncing"], c.syncing);
    EXPECT_EQ(msg["mode"], c.mode);
  }
}

TEST(DashboardState, AccountBlockFromTheEnginesState) {
  Dashboard d;
  d.h.account(17, "Eval A");
  // "Eval" is only part of the account's name, yet the entry applies to "Eval A". It gives a start
  // of 50000, a drawdown of 2000 and a profit target of 3000.
  d.h.cfg.account_risks = {AccountRisk{"Eval", 50000, 2000, true, 3000}};
  d.trip(17, 100, 95, "10:00", "10:05");  // -100
  // Left open on purpose: it adds a second trade and a position but no realized result, so the day
  // stays at -100.
  d.h.fill("Buy", 2, 96, ny("10:20"), NQ, 17);
  const ojson msg = d.build();
  ASSERT_EQ(msg["accounts"].size(), 1u);
  // The risk figures follow from the -100: balance 50000 - 100 = 49900, floor 50000 - 2000 =
  // 48000, so 1900 is left, which is 95% of the 2000. The target of 53000 is 3100 away. The loss
  // share is 100 / 1000 = 10%. The outer balance is null because no broker cash figure came in,
  // while the balance inside risk is worked out from the start balance.
  EXPECT_EQ(msg["accounts"][0].dump(),
            R"({"aid":17,"name":"Eval A","pnl":-100.0,"loss_limit":1000.0,"loss_pct":10.0,)"
            R"("limits":{"daily_loss_limit":1000.0,"max_trades_per_day":9,"max_consecutive_losses":3,"cooldown_minutes":15,)"
            R"("revenge_window_seconds":180,"max_contracts":5,)"
            R"("weekly_loss_limit":0.0,"daily_profit_target":0.0,"profit_giveback_pct":50,"max_loss_per_trade":0.0},"balance":null,"last_fill":"BUY 2 NQU6","last_fill_ago_s":600,)"
            R"("trades":2,"streak":1,"cooldown_left_s":0,"week_pnl":-100.0,"week_pct":null,)"
            R"("risk":{"start_balance":50000,"balance":49900,"to_drawdown":1900,"dd_pct":95.0,"to_payout":3100,"payout_pct":0.0,"trailing":true},)"
            R"("positions":[{"sym":"NQU6","net":2,"avg":96.0,"acct":"Eval A"}],)"
            R"("open_pnl":null,"open_age_s":null,"broker":null})");
  EXPECT_EQ(msg["agg"]["risk_acct"], "Eval A");
  EXPECT_EQ(msg["needs_onboarding"], false);
  // The flag alone decides this field; the account and its trades stay as they were.
  d.onboarded = false;
  EXPECT_EQ(d.build()["needs_onboarding"], true);
}

TEST(DashboardState, LimitsAreSharedOnlyWhenEveryAccountAgrees) {
  struct Case {
    const char* name;
    const char* b_override;
    double b_limit;
    // The two accounts differ only by B's override, so a null marks exactly the limit they
    // disagree on and the other limits stay shared.
    const char* agg_limits;  // a shared value keeps its JSON type
  } cases[] = {
      {"different loss limits", R"({"daily_loss_limit":2000})", 2000,
       R"({"daily_loss_limit":null,"max_trades_per_day":9,"max_consecutive_losses":3,"cooldown_minutes":15,)"
       R"("revenge_window_seconds":180,"max_contracts":5,"weekly_loss_limit":0.0,"daily_profit_target":0.0,"profit_giveback_pct":50,"max_loss_per_trade":0.0})"},
      {"equal limits", R"({"daily_loss_limit":1000})", 1000,
       R"({"daily_loss_limit":1000.0,"max_trades_per_day":9,"max_consecutive_losses":3,"cooldown_minutes":15,)"
       R"("revenge_window_seconds":180,"max_contracts":5,"weekly_loss_limit":0.0,"daily_profit_target":0.0,"profit_giveback_pct":50,"max_loss_per_trade":0.0})"},
      {"different trade caps", R"({"max_trades_per_day":4})", 1000,
       R"({"daily_loss_limit":1000.0,"max_trades_per_day":null,"max_consecutive_losses":3,"cooldown_minutes":15,)"
       R"("revenge_window_seconds":180,"max_contracts":5,"weekly_loss_limit":0.0,"daily_profit_target":0.0,"profit_giveback_pct":50,"max_loss_per_trade":0.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d;
    d.h.account(17, "Eval A");
    d.h.account(18, "Eval B");
    // Overrides are keyed by account name, not id. The table gives whole numbers, yet 1000 must
    // still agree with the 1000.0 of the general rules.
    d.h.cfg.account_rule_overrides = {{"Eval B", ojson::parse(c.b_override)}};
    const ojson msg = d.build();
    EXPECT_EQ(msg["accounts"][0]["limits"]["daily_loss_limit"], 1000.0);
    EXPECT_EQ(msg["accounts"][1]["limits"]["daily_loss_limit"], c.b_limit);
    EXPECT_EQ(msg["agg"]["limits"].dump(), c.agg_limits);
    // True in the equal-limits case too: having an entry is what counts as overridden, even when
    // its value changes nothing.
    EXPECT_EQ(msg["rules"]["accounts"]["Eval B"]["overridden"], true);
    EXPECT_EQ(msg["rules"]["accounts"]["Eval A"]["overridden"], false);
    EXPECT_EQ(msg["rules"]["accounts"]["Eval B"]["effective"]["daily_loss_limit"], c.b_limit);
  }
}

TEST(DashboardState, BreachIsTheWorstAccountPastItsLimit) {
  Dashboard d;
  d.h.account(17, "Eval A");
  d.h.account(18, "Eval B");
  d.h.cfg.account_rule_overrides = {{"Eval B", {{"daily_loss_limit", 400}}}};
  // 52.5 points at 20 dollars is 1050, or 105% of the limit; the share is not capped at 100.
  d.trip(17, 100, 47.5, "10:00", "10:05");  // -1050 against 1000
  ojson msg = d.build();
  EXPECT_EQ(msg["accounts"][0]["loss_pct"], 105.0);
  EXPECT_EQ(msg["breach"].dump(), R"({"account":"Eval A","pnl":-1050.0,"limit":1000.0,"pct":105.0,"trades":1,"kind":"day"})");

  // 25 points is 500, or 125% of B's own limit of 400. B takes the breach although A lost more
  // dollars, because accounts are ranked by share of their limit.
  d.trip(18, 100, 75, "10:10", "10:12");  // -500 against 400
  msg = d.build();
  // The loss and limit are those of Eval B, but the trade count covers the accounts together: one
  // trip on each makes 2, and the trip on Eval C below makes 3.
  EXPECT_EQ(msg["breach"].dump(), R"({"account":"Eval B","pnl":-500.0,"limit":400.0,"pct":125.0,"trades":2,"kind":"day"})");
  EXPECT_EQ(msg["agg"]["loss_pct"], 125.0);

  // An equal share further up the ids leaves the place to the lower id.
  d.h.account(19, "Eval C");
  // Gives C the same limit as B, so the same 500 loss also comes to 125% and the two tie.
  d.h.cfg.account_rule_overrides["Eval C"] = {{"daily_loss_limit", 400}};
  d.trip(19, 100, 75, "10:14", "10:16");
  EXPECT_EQ(d.build()["breach"].dump(), R"({"account":"Eval B","pnl":-500.0,"limit":400.0,"pct":125.0,"trades":3,"kind":"day"})");
}

TEST(DashboardState, GradeFromBrokenRulesOnATradedDay) {
  struct Case {
    const char* name;
    long long trades;
    // Any strings will do here: the grade depends on how many distinct keys are in the set, not on
    // which rules they name.
    std::set<std::string> broken;
    const char* expected;  // breaks_today, clean_today, grade
  } cases[] = {
      {"clean day", 3, {}, R"({"breaks_today":0,"clean_today":true,"grade":"A"})"},
      {"one break", 3, {"overtrade"}, R"({"breaks_today":1,"clean_today":false,"grade":"B"})"},
      {"three breaks, five trades", 5, {"a", "b", "c"}, R"({"breaks_today":3,"clean_today":false,"grade":"D"})"},
      {"four breaks", 5, {"a", "b", "c", "d"}, R"({"breaks_today":4,"clean_today":false,"grade":"F"})"},
      {"breaks without a trade count as none", 0, {"daily_loss"},
       R"({"breaks_today":0,"clean_today":false,"grade":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d;
    d.h.account(17, "Eval A");
    // The state is written directly instead of playing fills, so trades and broken rules can be
    // combined freely, including breaks on a day with no trades.
    SessionState& s = d.h.engine.state_for(17);
    // The day has to be set by hand as no fill does it here; without one nothing would be recorded
    // and the history check below would fail.
    s.day = date::year{2026} / 6 / 1;
    s.trades_today = c.trades;
    s.broken_rule_keys = c.broken;
    ojson disc = d.build()["discipline"];
    ojson tail;
    // Copies just the three fields under test, in the table's order, so the dump can be compared
    // without the rest of the discipline block.
    for (const char* k : {"breaks_today", "clean_today", "grade"}) tail[k] = disc[k];
    EXPECT_EQ(tail.dump(), ojson::parse(c.expected).dump());
    ASSERT_EQ(d.history.days().size(), 1u);
    // The stored count must match the shown one. In the last case both are 0 although a rule key
    // is set, and the day is still recorded.
    EXPECT_EQ(d.history.days()[0].rule_breaks, disc["breaks_today"].get<long long>());
  }
}

TEST(DashboardState, TodayIsRecordedInTheHistoryOnlyOnceAccountsAndADayAreKnown) {
  Dashboard d;
  d.h.account(17, "Eval A");
  d.build();
  EXPECT_TRUE(d.history.days().empty());  // an account but no day yet

  // Two points at 20 dollars gives +40. The fills also give the account its trading day, which is
  // what lets the next build record it.
  d.trip(17, 100, 102, "10:00", "10:05");  // +40
  const ojson msg = d.build();
  ASSERT_EQ(d.history.days().size(), 1u);
  // One trade, +40 and no breaks, so the day is clean.
  EXPECT_EQ(d.history.days()[0], (DayRecord{"2026-06-01", 1, 40, 0, true}));
  EXPECT_EQ(msg["discipline"]["streak"], 1);  // today counts from its first observation
  EXPECT_EQ(msg["discipline"]["recent"].dump(),
            R"([{"date":"2026-06-01","pnl":40.0,"clean":true,"breaks":0,"trades":1}])");
}

TEST(DashboardState, CooldownAndLastFillCountInServerClock) {
  Dashboard d;
  d.h.account(17, "Eval A");
  d.h.account(18, "Eval B");
  // The fractions here and in the cooldowns are there to show rounding: whole seconds are cut off,
  // never rounded up.
  d.h.fill("Buy", 1, 100, ny("10:00:00.9"), NQ, 17);
  // Both cooldowns end at the same instant so that the aggregate has a tie to settle.
  d.h.engine.state_for(17).cooldown_until = ny("10:31:29.6");
  d.h.engine.state_for(18).cooldown_until = ny("10:31:29.6");
  ojson msg = d.build();
  // From 10:30:00 to 10:31:29.6 is 89.6 seconds, shown as 89; from the fill at 10:00:00.9 it is
  // 1799.1, shown as 1799. Eval B never traded, so its age is null and not 0.
  EXPECT_EQ(msg["accounts"][0]["cooldown_left_s"], 89);
  EXPECT_EQ(msg["accounts"][0]["last_fill_ago_s"], 1799);
  EXPECT_EQ(msg["accounts"][1]["last_fill_ago_s"], nullptr);
  EXPECT_EQ(msg["agg"]["cooldown_left_s"], 89);
  EXPECT_EQ(msg["agg"]["cooldown_acct"], "Eval A");  // a tie goes to the lower id

  // Replay: the clock is the last event's time, not the wall clock.
  d.sim_ts = ny("10:31:00");
  // The wall clock still reads 10:30. Measured from 10:31:00 the cooldown has 29.6 seconds left,
  // shown as 29, and the fill is 1859.1 seconds old, shown as 1859.
  msg = d.build("replay");
  EXPECT_EQ(msg["now"], "2026-06-01T14:31:00+00:00");
  EXPECT_EQ(msg["accounts"][0]["cooldown_left_s"], 29);
  EXPECT_EQ(msg["accounts"][0]["last_fill_ago_s"], 1859);
  // Past the end of the cooldowns: the time left stops at 0 instead of going negative, and no
  // account is named for it.
  d.sim_ts = ny("10:40");
  msg = d.build("replay");
  EXPECT_EQ(msg["accounts"][0]["cooldown_left_s"], 0);
  EXPECT_EQ(msg["agg"]["cooldown_acct"], nullptr);
  EXPECT_EQ(msg["window"], "RTH");
  // After the RTH window's 16:00 end, so no window name applies.
  d.sim_ts = ny("17:00");
  EXPECT_EQ(d.build("replay")["window"], nullptr);
}

TEST(DashboardState, PositionsComeFromBrokerReportsOnceTheBrokerReports) {
  struct Case {
    const char* name;
    bool cash_report;
    bool flat_report;
    const char* expected;
  } cases[] = {
      {"own books without broker figures", false, false, R"([{"sym":"NQU6","net":2,"avg":100.0,"acct":"Eval A"}])"},
      {"broker cash report, no position report: books ignored", true, false, "[]"},
      {"broker cash report and a flat position report", true, true, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d;
    d.h.account(17, "Eval A");
    d.h.fill("Buy", 2, 100, ny("10:00"), NQ, 17);
    // A cash report of 0 is enough to turn the account over to broker figures. From then on the
    // two contracts in the engine's own book are no longer shown, even if no position report has
    // come.
    if (c.cash_report) d.h.cash(0, "10:01", 17);
    if (c.flat_report) d.h.position(NQ, 0, 0, "10:01", 17);
    const ojson msg = d.build();
    EXPECT_EQ(msg["accounts"][0]["positions"].dump(), c.expected);
    EXPECT_EQ(msg["agg"]["positions"].dump(), c.expected);
  }
}

// Ids carry no order the trader knows: the rules list follows the order the broker named the accounts,
// the positions the order the contracts came (while the account blocks stay by id).
TEST(DashboardState, AccountNamesAndPositionsKeepTheOrderTheyArrivedIn) {
  Dashboard d;
  d.h.account(30, "Zed");
  d.h.account(10, "Alpha");
  d.h.account(20, "Mid");
  d.h.account(10, "Alpha");  // named again: keeps its place
  d.h.account(40, "Mid");    // a second account under a known name: one member, where the name came
  ojson msg = d.build();
  // Members are keyed by name, so the four ids give three members, and the repeated "Alpha" does
  // not move behind "Mid".
  EXPECT_EQ(keys_of(msg["rules"]["accounts"]), (std::vector<std::string>{"Zed", "Alpha", "Mid"}));
  std::vector<long long> block_ids;
  for (const auto& b : msg["accounts"]) block_ids.push_back(b["aid"].get<long long>());
  EXPECT_EQ(block_ids, (std::vector<long long>{10, 20, 30, 40}));

  struct Case {
    const char* name;
    // Runs against a fresh Dashboard where only account 30 is named, so the order seen comes from
    // these events alone.
    std::function<void(Dashboard&)> play;
    const char* expected;  // the positions of account 30, as symbol and size
  } cases[] = {
      {"own books: the order of the first fills",
       [](Dashboard& t) {
         // ES goes -1, 0, then +1. While flat it is not listed, but its place in the book is kept,
         // so it still comes before NQ when it reopens.
         t.h.fill("Sell", 1, 5000, ny("10:00"), ES, 30);
         t.h.fill("Buy", 2, 18000, ny("10:01"), NQ, 30);
         t.h.fill("Buy", 1, 5000, ny("10:02"), ES, 30);  // flat, left out
         t.h.fill("Buy", 1, 5000, ny("10:03"), ES, 30);  // open again: the book keeps its place
         t.h.fill("Buy", 3, 18000, ny("10:04"), MNQ, 30);
       },
       "ESU6 1, NQU6 2, MNQU6 3"},
      {"broker reports: the order reported; a contract that went flat comes back last",
       [](Dashboard& t) {
         // Position reports alone are enough to show positions; no cash report is sent. Unlike the
         // engine's own book, a flat report gives up the contract's place, so ES moves from second
         // to last.
         t.h.position(MNQ, 3, 18000, "10:00", 30);
         t.h.position(ES, -1, 5000, "10:01", 30);
         t.h.position(NQ, 2, 18000, "10:02", 30);
         t.h.position(ES, 0, 0, "10:03", 30);
         t.h.position(NQ, 1, 18000, "10:04", 30);  // a new size keeps the place
         t.h.position(ES, 4, 5000, "10:05", 30);
       },
       "MNQU6 3, NQU6 1, ESU6 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard t;
    t.h.account(30, "Zed");
    c.play(t);
    msg = t.build();
    std::string shown;
    for (const auto& p : msg["accounts"][0]["positions"]) {
      // Folds the list into one string such as "ESU6 1, NQU6 2", so a wrong order and a wrong size
      // both show in a single comparison.
      shown += (shown.empty() ? "" : ", ") + p["sym"].get<std::string>() + " " + std::to_string(p["net"].get<long long>());
    }
    EXPECT_EQ(shown, c.expected);
    // With a single account the aggregate list must be the account's own, in the same order.
    EXPECT_EQ(msg["agg"]["positions"], msg["accounts"][0]["positions"]);
  }
}

TEST(DashboardState, AggregateRiskIsTheClosestToItsFloor) {
  Dashboard d;
  d.h.account(17, "Eval A");
  d.h.account(18, "Eval B");
  d.h.account(19, "Other");
  // Matches the three Eval accounts but not "Other", which therefore has no floor and cannot be
  // picked.
  d.h.cfg.account_risks = {AccountRisk{"Eval", 50000, 2000, false, 3000}};
  d.h.account(20, "Eval C");
  // A loss of 200 leaves 49800 against a floor of 48000, so 1800 remain. Eval A has its full 2000,
  // and Eval C ties at 1800 but loses to the lower id.
  d.trip(18, 100, 90, "10:00", "10:05");  // -200
  d.trip(20, 100, 90, "10:00", "10:05");  // as close, but a higher id
  // Opens a position on the account without a risk entry: it still counts toward the trades and
  // positions of the aggregate, though not toward its risk.
  d.h.fill("Buy", 1, 100, ny("10:10"), ES, 19);
  d.h.position(ES, 1, 100, "10:10", 19);
  const ojson msg = d.build();
  EXPECT_EQ(msg["agg"]["risk_acct"], "Eval B");
  EXPECT_EQ(msg["agg"]["risk"]["to_drawdown"], 1800);
  EXPECT_EQ(msg["accounts"][2]["risk"], nullptr);
  EXPECT_EQ(msg["agg"]["pnl"], -400.0);
  EXPECT_EQ(msg["agg"]["trades"], 3);
  EXPECT_EQ(msg["agg"]["positions"].dump(), R"([{"sym":"ESU6","net":1,"avg":100.0,"acct":"Other"}])");
}

// The open P&L and the broker's own limits: per account, summed or chosen in the roll-up, and how
// long ago the newest open P&L was read.
TEST(DashboardState, OpenPnlAndTheBrokersLimits) {
  Dashboard d;
  d.h.account(17, "Eval A");
  d.h.account(18, "Eval B");
  d.h.account(19, "Other");
  d.h.account(20, "Unread");
  d.h.fill("Buy", 2, 100, ny("10:00"), NQ, 17);
  // The extra decimals show that money is rounded to cents: -300.456 is written as -300.46.
  d.h.send(OpenRiskUpdate{ny("10:20"), 17, -300.456, 49699.544, {}, {}, {}, {}, {}, 50000, {}});
  d.h.send(BrokerLimits{std::nullopt, 17, 1000, {}, {}, {}, 2500, 50100, "EOD", true, {}});
  d.h.send(MarginUpdate{std::nullopt, 17, 48000, 48500, 1200, {}});
  // Sets the realized loss used below: 500 - 400 leaves 100 before the broker's auto-liquidation.
  d.trip(18, 100, 80, "10:01", "10:02");  // -400
  d.h.send(BrokerLimits{std::nullopt, 18, 500, {}, {}, {}, {}, {}, {}, {}, {}});
  d.h.send(OpenRiskUpdate{ny("10:25"), 18, -80, {}, {}, {}, {}, {}, {}, {}, {}});  // read while flat
  // Margin levels with neither open P&L nor broker limits, enough to give the account a broker
  // block with the other fields null.
  d.h.send(MarginUpdate{std::nullopt, 19, 1000, {}, {}, {}});
  // Trades but gets no broker message, so its broker field is null as a whole and not a block of
  // nulls.
  d.trip(20, 100, 101, "10:03", "10:04");

  const ojson msg = d.build();
  const auto& acc = msg["accounts"];
  ASSERT_EQ(acc.size(), 4u);
  const std::vector<std::string> tail = {"positions", "open_pnl", "open_age_s", "broker"};
  const auto keys = keys_of(acc[0]);
  // Checks only the last four keys, which fixes the order at the end of the block.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()), tail);
  EXPECT_EQ(acc[0]["open_pnl"], -300.46);
  EXPECT_EQ(acc[0]["open_age_s"], 600);
  // The room to auto-liquidation is 1000 - 300.456 = 699.544: open losses count against it. The
  // trailing threshold is 50000 - 2500 = 47500, taken from the 50000 in the open-risk message and
  // not the 50100 in the limits, and 49699.544 - 47500 leaves 2199.54. There is no "looser" text
  // because the trader's limit and the broker's are both 1000.
  EXPECT_EQ(acc[0]["broker"].dump(),
            R"({"daily_auto_liq":1000.0,"to_auto_liq":699.54,"trailing_drawdown":2500.0,"trailing_mode":"EOD",)"
            R"("trailing_threshold":47500.0,"to_trailing":2199.54,"net_liq":49699.54,"auto_liq_level":48000.0,)"
            R"("liq_only_level":48500.0,"looser":null})");
  EXPECT_EQ(acc[1]["open_pnl"], 0.0) << "flat: no open P&L";
  // The -80 is dropped because the account is flat, but the time of the reading still counts:
  // 10:25 to 10:30 is 300 seconds.
  EXPECT_EQ(acc[1]["open_age_s"], 300);
  // The trader's own limit of 1000 is above the broker's 500, which is what brings up the "looser"
  // text.
  EXPECT_EQ(acc[1]["broker"].dump(),
            R"({"daily_auto_liq":500.0,"to_auto_liq":100.0,"trailing_drawdown":null,"trailing_mode":null,)"
            R"("trailing_threshold":null,"to_trailing":null,"net_liq":null,"auto_liq_level":null,)"
            R"("liq_only_level":null,"looser":"Your daily limit ($1,000) is looser than the broker's )"
            R"(auto-liquidation ($500) on Eval B: the broker will stop you first"})");
  EXPECT_EQ(acc[2]["broker"].dump(),
            R"({"daily_auto_liq":null,"to_auto_liq":null,"trailing_drawdown":null,"trailing_mode":null,)"
            R"("trailing_threshold":null,"to_trailing":null,"net_liq":null,"auto_liq_level":1000.0,)"
            R"("liq_only_level":null,"looser":null})")
      << "margin levels alone";
  EXPECT_EQ(acc[2]["open_pnl"], nullptr);
  EXPECT_EQ(acc[3]["open_pnl"], nullptr) << "never read";
  EXPECT_EQ(acc[3]["open_age_s"], nullptr);
  EXPECT_EQ(acc[3]["broker"], nullptr);

  const auto& agg = msg["agg"];
  const auto agg_keys = keys_of(agg);
  EXPECT_EQ(std::vector<std::string>(agg_keys.end() - 4, agg_keys.end()),
            (std::vector<std::string>{"limits", "open_pnl", "broker", "broker_acct"}));
  // Accounts without a reading are left out of the sum instead of making it null: -300.46 plus the
  // flat account's 0.0.
  EXPECT_EQ(agg["open_pnl"], -300.46);
  EXPECT_EQ(agg["broker_acct"], "Eval B") << "the account nearest its auto-liquidation";
  EXPECT_EQ(agg["broker"], acc[1]["broker"]);
  EXPECT_EQ(msg["open_age"], 300.0) << "the newest read";

  // Replay: the ages run on the replay's clock.
  d.sim_ts = ny("10:25:30.5");
  const ojson replayed = d.build("replay");
  // The top-level age keeps its fraction, while the account's age of 330.5 seconds is cut to 330.
  EXPECT_EQ(replayed["open_age"], 30.5);
  EXPECT_EQ(replayed["accounts"][0]["open_age_s"], 330);
}

TEST(DashboardState, NoOpenPnlReadNoBrokerLimitsAllNull) {
  Dashboard d;
  d.h.account(17, "Eval A");
  // A closed trade on its own must not turn the nulls below into zeros: these fields need broker
  // messages.
  d.trip(17, 100, 99, "10:00", "10:01");
  const ojson msg = d.build();
  EXPECT_EQ(msg["open_age"], nullptr);
  EXPECT_EQ(msg["agg"]["open_pnl"], nullptr);
  EXPECT_EQ(msg["agg"]["broker"], nullptr);
  EXPECT_EQ(msg["agg"]["broker_acct"], nullptr);
}

TEST(DashboardState, RingEntriesAndTheirLimits) {
  Dashboard d;
  d.h.account(17, "Eval A");
  Fill f{ny("10:00:00.25"), 1, NQ, "Buy", 2, 18000.5, 17, 0};
  // The timestamp carries six decimals for a fractional second; the alert below, on a whole
  // second, has none. The account name is looked up in the engine, so the account has to be named
  // before the entry is made.
  EXPECT_EQ(fill_entry(f, d.h.engine).dump(),
            R"({"ts":"2026-06-01T14:00:00.250000+00:00","sym":"NQU6","action":"Buy","qty":2,"price":18000.5,"acct":"Eval A","aid":17})");
  Alert a{"daily_loss:90@17", "urgent", "Daily loss", "spoken", "shown", "Eval A"};
  // The message is the alert's displayed text, not the spoken one, and the internal key is not
  // sent.
  EXPECT_EQ(alert_entry(a, ny("10:01")).dump(),
            R"({"ts":"2026-06-01T14:01:00+00:00","severity":"urgent","rule":"Daily loss","message":"shown","account":"Eval A"})");
  for (int i = 0; i < 60; ++i) d.alerts.push_front(alert_entry(a, ny("10:01")));
  for (int i = 0; i < 90; ++i) d.fills.push_front(fill_entry(f, d.h.engine));
  const ojson msg = d.build();
  EXPECT_EQ(msg["alerts"].size(), ALERT_RING_SIZE);
  EXPECT_EQ(msg["fills"].size(), FILL_RING_SIZE);
}

// A push writes the whole message straight as text, the ring entries from the texts kept when they
// came in; the result must still be the message's own dump, byte for byte, whatever the values.
TEST(DashboardState, TextFormIsTheMessageDumped) {
  struct Case {
    const char* name;
    int alerts, fills;
    std::string message;
    std::function<void(Dashboard&)> more;  // further setup, if any
    // True by default because the shared setup puts account 18 past its limit; a case that removes
    // the breach must say so.
    bool breach = true;
  } cases[] = {
      {"empty rings", 0, 0, "", nullptr},
      {"one of each", 1, 1, "plain", nullptr},
      {"rings past their limits", 55, 85, "line", nullptr},
      {"texts that need escaping", 3, 2, "quote \" backslash \\ tab \t control \x01\x1f del \x7f \u2212$1,050 \u2014 \U0001F6A8",
       nullptr},
      {"names that need escaping, and one name shared by two accounts", 1, 1, "x",
       [](Dashboard& d) {
         d.h.account(19, "R&D \"desk\"\n\\ \b\f\r \u00e9\u4e2d\U0001F4C8");
         d.h.account(21, "Eval A");  // named only: no state yet
         d.h.fill("Sell", 1, 18000, ny("10:05"), NQ, 19);
       }},
      {"numbers of every shape", 2, 2, "n",
       [](Dashboard& d) {
         d.h.cash(-0.1 - 0.2, "10:06", 17, 98765.4321);  // realized -0.30000000000000004
         d.h.position(ES, -3, 5000.000001, "10:06", 17);
         d.h.position(MNQ, 2, 1e-7, "10:06", 17);
         d.h.account(22, "Zero");
         d.h.cash(-0.0, "10:06", 22, 1e15);  // -0.0 and 1e+15
         d.h.position(NQ, 1, 999999999999999.0, "10:06", 22);
         d.h.position(ES, 1, 1e21, "10:06", 22);
         d.h.cfg.rules.daily_loss_limit = 1234.5;
         // Keeps a breach in this case: the limit of 1234.5 set above covers account 18's loss of
         // 1200, but the loss of about 0.3 on Eval A is past 0.1.
         d.h.cfg.account_rule_overrides = {{"Eval A", {{"daily_loss_limit", 0.1}}}};
         d.h.cfg.instruments.push_back({"NQ", 21.5});  // listed twice: one member, the last value
         d.h.cfg.account_risks.push_back(AccountRisk{"18", 1e6, 0, false, 0});
         d.h.engine.state_for(18).cooldown_until = ny("09:00");  // over
         // One microsecond before the wall clock, to test a tiny age.
         d.last_sync = ny("10:29:59.999999");
       }},
      {"open P&L and the broker's figures", 1, 1, "o",
       [](Dashboard& d) {
         d.h.send(OpenRiskUpdate{ny("10:04:30.25"), 17, -0.1 - 0.2, 1e15, {}, {}, {}, {}, {}, 49999.995, {}});
         d.h.send(BrokerLimits{std::nullopt, 17, 1e-7, {}, {}, {}, 2500, 1e21, "Real \"Time\"", {}, {}});
         d.h.send(MarginUpdate{std::nullopt, 17, -0.0, 48500.125, {}, {}});
         d.h.send(BrokerLimits{std::nullopt, 18, 100, {}, {}, {}, {}, {}, {}, {}, {}});  // looser, on a quoted name
         d.h.send(MarginUpdate{std::nullopt, 21, {}, {}, {}, {}});                       // named, no state
       }},
      {"a not-a-number limit is written as null", 0, 0, "",
       [](Dashboard& d) { d.h.cfg.rules.daily_loss_limit = std::nan(""); }, false},
      {"no history, replay clock", 1, 1, "r",
       [](Dashboard& d) {
         // The day observed during setup stays in the Dashboard's history, but the snapshot gets a
         // null pointer and cannot see it.
         d.use_history = false;
         d.sim_ts = ny("10:04:30.5");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d;
    d.h.cfg.account_risks = {AccountRisk{"Eval", 50000, 2000, true, 3000}};
    d.h.account(17, "Eval A");
    d.h.account(18, "\u00C9val \"B\"");
    d.trip(17, 100, 99, "10:00", "10:01");
    // 60 points is 1200 against the usual limit of 1000.
    d.trip(18, 100, 40, "10:02", "10:03");  // past its limit: a breach
    d.h.fill("Buy", 2, 100.25, ny("10:04"), ES, 17);
    d.h.engine.state_for(18).cooldown_until = ny("10:45");
    d.last_sync = ny("10:29:58.5");
    // An earlier day, so the discipline block has a past record to write besides today.
    d.history.observe("2026-05-29", 4, -12.5, 1);
    // Runs after the shared setup, so a case can overwrite it, as the expired cooldown does, and
    // before the ring entries are made, since those take account names from the engine.
    if (c.more) c.more(d);
    for (int i = 0; i < c.alerts; ++i) {
      // The running number makes each entry different; without it, entries written in the wrong
      // order would give the same bytes.
      d.alerts.push_front(
          alert_entry(Alert{"k", "calm", "Rule", "", c.message + " " + std::to_string(i), "Eval A"}, ny("10:02")));
    }
    // Placed on account 18 so that the entry carries a name with quotes and a non-ASCII letter.
    Fill f{ny("10:00:00.125"), 1, NQ, "Buy", 1, 100.5, 18, 0};
    for (int i = 0; i < c.fills; ++i) d.fills.push_front(fill_entry(f, d.h.engine));
    // Both modes use the same Dashboard, so with a history the second pass finds today already
    // recorded; the two forms must still agree.
    for (const char* mode : {"live", "replay"}) {
      SCOPED_TRACE(mode);
      const StateSources src = d.sources(mode);
      const std::string text = snapshot_text(src);
      EXPECT_EQ(text, snapshot(src).dump());
      // Parsing the text shows it is valid JSON in its own right and gives access to the ring
      // sizes, which stop at the ring limits.
      const ojson parsed = ojson::parse(text);
      EXPECT_EQ(parsed["alerts"].size(), std::min<std::size_t>(c.alerts, ALERT_RING_SIZE));
      EXPECT_EQ(parsed["fills"].size(), std::min<std::size_t>(c.fills, FILL_RING_SIZE));
      EXPECT_EQ(parsed["breach"] != nullptr, c.breach);
    }
  }
}

// The server falls back to a lenient dump when the strict one refuses text that is not UTF-8; the
// text form must refuse such text the same way, wherever it sits, instead of writing it as it is.
TEST(DashboardState, TextFormRefusesTextThatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string text;
    bool in_ring;  // else an account's name
  } cases[] = {
      {"a stray byte in a ring entry", "bad \xff byte", true},
      {"a stray byte in a name", "bad \xff byte", false},
      {"a sequence cut short at the end", "cut \xE2\x88", false},
      {"an overlong form", "slash \xC0\xAF", false},
      {"a surrogate", "half \xED\xA0\x80", false},
      {"past the last code point", "big \xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d;
    // A good entry goes in first, so the bad one is not alone in the ring.
    d.alerts.push_front(alert_entry(Alert{"k", "calm", "Rule", "", "fine", ""}, ny("10:02")));
    if (c.in_ring) {
      // Outside the throw checks on purpose: making and storing the entry must accept the bad
      // text, and only writing the message may refuse it. An exception here would fail the test.
      d.alerts.push_front(alert_entry(Alert{"k", "calm", "Rule", "", c.text, ""}, ny("10:03")));
    } else {
      d.h.account(17, c.text);
    }
    const StateSources src = d.sources();
    // Confirms that the strict dump refuses this text, which makes it a fair yardstick for the
    // next line. Both must throw the same type, as a caller that catches one has to catch the
    // other.
    EXPECT_THROW(snapshot(src).dump(), nlohmann::json::type_error);
    EXPECT_THROW(snapshot_text(src), nlohmann::json::type_error);
  }
}

TEST(DashboardState, SyncAgeFollowsTheWallClock) {
  Dashboard d;
  EXPECT_EQ(d.build()["sync_age"], nullptr);
  d.last_sync = ny("10:29:57.5");
  EXPECT_EQ(d.build()["sync_age"], 2.5);
  // Earlier than the last sync, so an age taken from the replay clock would be negative. The
  // expected 2.5 is still 10:30:00 minus 10:29:57.5.
  d.sim_ts = ny("09:00");
  EXPECT_EQ(d.build("replay")["sync_age"], 2.5);
}

TEST(DashboardStatePayloads, StructureAndCoach) {
  Config cfg = testing::test_config();
  SessionWindow asia;
  asia.name = "Asia";
  // Days count from Monday as 0, so 6 is Sunday. They are given out of order to show that the
  // payload lists them in week order, as "Mon","Sun".
  asia.days = {6, 0};
  asia.start = {19, 0};
  // The single-digit minute checks the padding to "23:05".
  asia.end = {23, 5};
  asia.tz = *find_zone("Asia/Tokyo");
  cfg.session_windows.push_back(asia);
  cfg.account_risks = {AccountRisk{"50K", 50000, 2000, true, 3000}};
  // The RTH window has no zone of its own and gives an empty text. Balances are written as 50000.0
  // here, whereas the risk figures in an account block are whole numbers.
  EXPECT_EQ(structure_payload(cfg).dump(),
            R"({"session_windows":[{"name":"RTH","days":["Mon","Tue","Wed","Thu","Fri"],"start":"09:30","end":"16:00","timezone":""},)"
            R"({"name":"Asia","days":["Mon","Sun"],"start":"19:00","end":"23:05","timezone":"Asia/Tokyo"}],)"
            R"("instruments":{"NQ":20.0,"MNQ":2.0,"ES":50.0},)"
            R"("accounts":[{"match":"50K","start_balance":50000.0,"max_drawdown":2000.0,"trailing":true,"profit_target":3000.0}]})");

  struct Case {
    const char* name;
    std::string tone, edge;
    double opacity;
    bool voice;
    const char* expected;
  } cases[] = {
      {"as configured", "brutal", "strong", 85.9, false, R"({"tone":"brutal","speak":false,"opacity":85,"edge":"strong"})"},
      {"unknown texts read as defaults", "gentle", "wild", 100, true,
       R"({"tone":"blunt","speak":true,"opacity":100,"edge":"soft"})"},
  };
  // The config is shared between the cases, so each one sets the four fields it depends on.
  // Opacity 85.9 is cut to 85, and the unknown "gentle" and "wild" come out as "blunt" and "soft"
  // instead of being passed on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.tone = c.tone;
    cfg.edge = c.edge;
    cfg.opacity = c.opacity;
    cfg.alerts.voice = c.voice;
    EXPECT_EQ(coach_payload(cfg).dump(), c.expected);
  }
}

}  // namespace
}  // namespace halvora
