/*
 * Feeds the router broker snapshots and streamed messages as JSON and checks what comes out:
 * alerts, UI calls, log lines and engine state. Engine, dispatcher and router are the real ones;
 * the UI sink records its calls, and the dispatcher's clock is a number the tests move by hand.
 * Alerts that pass the dispatcher land in one list. The first snapshot only seeds, so a test that
 * wants alerts from snapshots sends another, while messages fire without one. The plain handlers
 * throw on an unreadable fill; the live ones skip it with a warning.
 */
#include "broker/router.h"

#include <gtest/gtest.h>

#include "alerts/dispatcher.h"
#include "broker/ui_sink.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace halvora {
namespace {

using json = nlohmann::json;
using testing::LogCapture;

// Writes each call down as a word, so a test can compare kind, number and order in one list.
// Clearing calls leaves times as it is; times has one entry for each "event", not for each call.
class RecordingUi final : public UiSink {
 public:
  std::vector<std::string> calls;
  std::vector<std::optional<Instant>> times;  // each noted event's time: the replay clock follows it
  void note_event(const Event& e) override {
    calls.push_back("event");
    // An event without a time is kept as an empty entry, so the positions still match the events
    // sent.
    times.push_back(event_ts(e));
  }
  void note_sync() override { calls.push_back("sync"); }
  void push() override { calls.push_back("push"); }
  void reset() override { calls.push_back("reset"); }
};

// The one text serves as both the spoken and the written form, so a test can tell what
// consolidate() added to each.
Alert make_alert(std::string key, std::string severity, std::string rule, std::string text,
                 std::string account = "") {
  return Alert{std::move(key), std::move(severity), std::move(rule), text, text, std::move(account), {}};
}

// The last alert is the worst, so it gives the key, the severity and the closing sentence, while
// the names keep the order of the input. The part keys list all three, the winner's own included,
// so the dispatcher can still tell what was merged.
TEST(Consolidate, MergesUnderTheWorstAlertWithEveryName) {
  auto out = Router::consolidate({
      make_alert("out_of_session", "calm", "Out of session", "It's 9:12 AM."),
      make_alert("revenge@1", "urgent", "Revenge trade", "Revenge."),
      make_alert("cooldown_violation@1", "critical", "Cooldown violation", "In cooldown."),
  });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, "cooldown_violation@1");
  EXPECT_EQ(out[0].severity, "critical");
  EXPECT_EQ(out[0].rule, "3 rules broken");
  EXPECT_EQ(out[0].voice, "That trade just broke 3 rules at once. In cooldown.");
  EXPECT_EQ(out[0].message,
            "One trade, 3 violations — out of session, revenge trade, cooldown violation. In cooldown.");
  EXPECT_EQ(out[0].part_keys, (std::vector<std::string>{"out_of_session", "revenge@1", "cooldown_violation@1"}));
}

TEST(Consolidate, Table) {
  struct Case {
    const char* name;
    std::vector<Alert> input;
    std::vector<std::string> keys;       // keys of the result, in order
    std::vector<std::string> messages;   // messages of the result, in order
  };
  // Coach nudges and a reached profit target are not counted as violations and are not merged. Two
  // or more broken rules become one alert, and among equal severities the first wins. With an
  // account, the "[Eval A] " tag is taken off the winner's text and put before the whole sentence,
  // so it does not appear twice.
  const std::vector<Case> cases = {
      {"single rule alert and coach nudges pass unchanged",
       {make_alert("coach:1", "calm", "Coach", "Breathe."), make_alert("revenge@1", "urgent", "Revenge trade", "R."),
        make_alert("coach:1", "calm", "Coach", "Again.")},
       {"coach:1", "revenge@1", "coach:1"},
       {"Breathe.", "R.", "Again."}},
      {"equal severities merge under the first",
       {make_alert("revenge@1", "urgent", "Revenge trade", "R."),
        make_alert("overtrading@1", "urgent", "Overtrading", "O.")},
       {"revenge@1"},
       {"One trade, 2 violations — revenge trade, overtrading. R."}},
      {"the account tag stands once, at the front",
       {make_alert("revenge@1", "urgent", "Revenge trade", "[Eval A] R.", "Eval A"),
        make_alert("cooldown_violation@1", "critical", "Cooldown violation", "[Eval A] C.", "Eval A"),
        make_alert("coach:1", "calm", "Coach", "[Eval A] Nudge.", "Eval A")},
       {"cooldown_violation@1", "coach:1"},
       {"[Eval A] One trade, 2 violations — revenge trade, cooldown violation. C.", "[Eval A] Nudge."}},
      {"unknown severity ranks like calm",
       {make_alert("a@1", "weird", "A", "A."), make_alert("b@1", "calm", "B", "B.")},
       {"a@1"},
       {"One trade, 2 violations — a, b. A."}},
      {"a reached profit target stands on its own beside a merged break",
       {make_alert("trade_loss@1", "urgent", "Max loss per trade", "T."),
        make_alert("profit_target@1", "calm", "Profit target", "Target hit: +$600."),
        make_alert("revenge@1", "urgent", "Revenge trade", "R.")},
       {"trade_loss@1", "profit_target@1"},
       {"One trade, 2 violations — max loss per trade, revenge trade. T.", "Target hit: +$600."}},
      {"empty list", {}, {}, {}},
  };
  // Whole lists are compared, so a missing, extra or misplaced alert fails as well as a wrong
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Router::consolidate(c.input);
    std::vector<std::string> keys, messages;
    for (const auto& a : out) {
      keys.push_back(a.key);
      messages.push_back(a.message);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(messages, c.messages);
  }
}

// A day on one or two accounts: everything in session, NQ at $20 a point, limit $1000.
class RouterTest : public ::testing::Test {
 public:
  RouterTest() {
    // Open on all seven days from 0:00 to 23:59, so no out-of-session alert mixes with the ones
    // under test.
    SessionWindow all_day;
    all_day.days = {0, 1, 2, 3, 4, 5, 6};
    all_day.start = {0, 0};
    all_day.end = {23, 59};
    cfg.session_windows = {all_day};
    cfg.instruments = {{"NQ", 20.0}};
    cfg.rules.daily_loss_limit = 1000;
    // Records what the dispatcher lets through, so an alert it holds back as a repeat does not
    // show up here.
    dispatcher.on_alert = [this](const Alert& a) { fired.push_back(a); };
  }

  // Static and public because add_trip, which is outside the fixture, calls it too. The contract
  // id 7 is the one that snapshot() names NQZ6.
  static json fill(long long id, const std::string& ts, const std::string& action, int qty, double price,
                   long long account = 1) {
    return {{"id", id},          {"accountId", account}, {"contractId", 7}, {"timestamp", ts},
            {"action", action},  {"qty", qty},           {"price", price}};
  }
  // json::array is spelled out because nlohmann::json may otherwise read a nested brace list as an
  // object or wrap it differently.
  static json snapshot(json fills, json accounts = json::array({{{"id", 1}, {"name", "Eval A"}}})) {
    return {{"accounts", std::move(accounts)},
            {"contracts", json::array({{{"id", 7}, {"name", "NQZ6"}}})},
            {"fills", std::move(fills)}};
  }
  // Wraps an entity the way the stream reports a change. A test that needs another event type
  // changes it in the result.
  static json props(const std::string& type, json entity) {
    return {{"e", "props"}, {"d", {{"entityType", type}, {"eventType", "Created"}, {"entity", std::move(entity)}}}};
  }
  std::vector<std::string> fired_keys() const {
    std::vector<std::string> out;
    for (const auto& a : fired) out.push_back(a.key);
    return out;
  }

  // Members are built in this order: the dispatcher and the engine need cfg, and the router needs
  // both of them and the UI sink. Keep the order when adding one.
  Config cfg;
  // The dispatcher's clock in seconds. It is separate from the fills' timestamps, so a test sets
  // the two independently.
  double now = 1000.0;
  testing::RecordingRunner runner;
  AlertDispatcher dispatcher{cfg.alerts, true, runner, [this] { return now; }};
  Engine engine{cfg, nullptr};
  RecordingUi ui;
  Router router{engine, dispatcher, &ui};
  std::vector<Alert> fired;
};

// A round trip of one NQ contract: buy at `in`, sell at `out`, fill ids id and id+1.
void add_trip(json& fills, long long id, const std::string& hhmm_in, const std::string& hhmm_out, double in,
              double out, long long account = 1) {
  // A trip uses two ids, so callers go up in steps of two: 100, 102, 104. One contract from 100 to
  // 95 loses 5 points * $20 = $100.
  fills.push_back(RouterTest::fill(id, "2026-12-15T" + hhmm_in + ":00Z", "Buy", 1, in, account));
  fills.push_back(RouterTest::fill(id + 1, "2026-12-15T" + hhmm_out + ":00Z", "Sell", 1, out, account));
}

TEST_F(RouterTest, FirstSnapshotOnlySeedsAndLaterOnesFireWhatIsNew) {
  LogCapture log("kestrin.router");
  json fills = json::array();
  add_trip(fills, 100, "14:00", "14:01", 100, 95);
  add_trip(fills, 102, "14:02", "14:03", 100, 95);
  add_trip(fills, 104, "14:10", "14:11", 100, 95);  // third loss in a row: a cooldown

  // The third loss would start a cooldown, but a seeding snapshot is silent. Three losses of $100
  // give the $-300 in the log, and the UI gets one sync and one push instead of an event for each
  // of the six fills.
  router.handle_snapshot(snapshot(fills));
  EXPECT_TRUE(router.seeded());
  EXPECT_TRUE(fired.empty());
  EXPECT_FALSE(engine.seeding);
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"sync", "push"}));
  EXPECT_EQ(log.at(spdlog::level::info),
            (std::vector<std::string>{"snapshot received: accounts=1, contracts=1, fills=6",
                                      "state seeded: 1 account(s), day PnL $-300, 3 trades"}));

  now += 60;
  router.handle_snapshot(snapshot(fills));  // the same day again: nothing is new
  EXPECT_TRUE(fired.empty());

  add_trip(fills, 106, "14:12", "14:30", 100, 95);  // inside the cooldown, and a fourth loss
  now += 60;
  // The snapshot holds all eight fills, yet just the last two are new: a buy at 14:12, a minute
  // after the third loss closed, and its sell.
  router.handle_snapshot(snapshot(fills));
  ASSERT_FALSE(fired.empty());
  // The part after "@" is the account id.
  for (const auto& a : fired) EXPECT_TRUE(a.key.ends_with("@1")) << a.key;
  EXPECT_EQ(fired.front().key, "cooldown_violation@1");
}

TEST_F(RouterTest, SnapshotFillsAreAppliedOldestFirst) {
  // Listed newest first on purpose. In time order it is buy at 100, buy at 102, sell two at 101:
  // +1 and -1 point, so one trade with a result of 0. Applied as listed, the sell would come first
  // and the last fill would be a buy.
  json fills = json::array({fill(3, "2026-12-15T14:05:00Z", "Sell", 2, 101),
                            fill(2, "2026-12-15T14:02:00Z", "Buy", 1, 102),
                            fill(1, "2026-12-15T14:00:00Z", "Buy", 1, 100)});
  router.handle_snapshot(snapshot(fills));
  const auto& s = engine.state_for(1);
  EXPECT_EQ(s.last_fill_desc, "SELL 2 NQZ6");
  EXPECT_EQ(s.trades_today, 1);
  EXPECT_DOUBLE_EQ(s.realized_pnl, 0.0);
}

TEST_F(RouterTest, EmptySnapshotsSeedOnceThenChangeNothing) {
  LogCapture log("kestrin.router");
  // Even an object with no fields counts as the first snapshot, so the one after it is handled as
  // a later poll.
  router.handle_snapshot(json::object());
  EXPECT_TRUE(router.seeded());
  EXPECT_EQ(log.at(spdlog::level::info), (std::vector<std::string>{"snapshot received: empty",
                                                                   "state seeded: 0 account(s), day PnL $0, 0 trades"}));
  ui.calls.clear();
  // If this fill were applied, the engine would hold a state for account 1; the empty map below
  // shows that the whole snapshot was left out.
  json later = snapshot(json::array({fill(1, "2026-12-15T14:00:00Z", "Buy", 9, 100)}), json::array());
  router.handle_snapshot(later);  // no accounts: a broker hiccup, not an empty day
  EXPECT_TRUE(ui.calls.empty());
  EXPECT_TRUE(engine.states.empty());
}

TEST_F(RouterTest, TradeDateMovesOnlyForwardWithOneLogLine) {
  LogCapture log("kestrin.router");
  json snap = json::object({{"trade_date", "2026-12-15"}});
  router.handle_snapshot(snap);
  EXPECT_EQ(engine.trade_date, date::year_month_day{date::year{2026} / 12 / 15});
  // The first snapshot had no accounts and still set the date. From now on one without accounts
  // would be ignored, so an account is added before the date changes.
  snap["accounts"] = json::array({{{"id", 1}, {"name", "Eval A"}}});
  snap["trade_date"] = "2026-12-16";
  router.handle_snapshot(snap);
  // The same date again must not log a second time, hence the count of 1 below.
  router.handle_snapshot(snap);
  EXPECT_EQ(engine.trade_date, date::year_month_day{date::year{2026} / 12 / 16});
  auto lines = log.at(spdlog::level::info);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "broker trade date is now 2026-12-16"), 1);

  snap["trade_date"] = "16/12/2026";
  // A date in another form throws instead of being ignored or guessed.
  EXPECT_THROW(router.handle_snapshot(snap), std::exception);
  EXPECT_FALSE(engine.seeding);
}

TEST_F(RouterTest, AFailingEntityEndsTheCallAndClearsSeeding) {
  // The first fill is good and the second lacks its id, time, side, quantity and price, so the
  // call fails after the work has begun. The seeding flag must be cleared on that way out as well.
  json fills = json::array({fill(1, "2026-12-15T14:00:00Z", "Buy", 1, 100), json{{"contractId", 7}}});
  EXPECT_THROW(router.handle_snapshot(snapshot(fills)), NormalizeError);
  EXPECT_FALSE(engine.seeding);
  EXPECT_FALSE(router.seeded());  // the next snapshot is treated as the first again
}

TEST_F(RouterTest, ALiveSnapshotSkipsABadEntityWithOneWarningAndAppliesTheRest) {
  LogCapture log("kestrin.router");
  // Its time lies between the buy and the sell of the first trip, so the sell has to be applied
  // after the skipped fill.
  json bad = fill(50, "2026-12-15T14:00:30Z", "Buy", 1, 100);
  bad["qty"] = "lots";
  json fills = json::array();
  add_trip(fills, 100, "14:00", "14:01", 100, 95);
  fills.push_back(bad);
  router.handle_live_snapshot(snapshot(fills));
  EXPECT_TRUE(router.seeded());  // the bad fill does not stop the first snapshot from seeding
  EXPECT_EQ(engine.aggregate().trades, 1);

  // Later snapshots carry the whole day again: the same bad fill is skipped quietly, new fills count.
  add_trip(fills, 102, "14:02", "14:03", 100, 95);
  add_trip(fills, 104, "14:10", "14:11", 100, 95);
  router.handle_live_snapshot(snapshot(fills));
  router.handle_live_snapshot(snapshot(fills));
  // Three trips over three snapshots that repeat earlier fills: each trip counts once. The third
  // loss in a row is what fires.
  EXPECT_EQ(engine.aggregate().trades, 3);
  EXPECT_FALSE(fired.empty());
  // The bad fill came in all three snapshots with the same id, and one warning covers them.
  EXPECT_EQ(log.at(spdlog::level::warn),
            (std::vector<std::string>{"skipped a fill from the broker (id 50): fill: \"qty\" is not a whole number: \"lots\""}));
}

TEST_F(RouterTest, MessagesTakeTheSameRoadAndFireAtOnce) {
  LogCapture log("kestrin.router");
  router.handle_message(props("account", {{"id", 1}, {"name", "Eval A"}}));
  // A change of a type the router has no use for and one without a body are dropped: no UI call
  // and no log line.
  router.handle_message(props("user", {{"id", 5}}));
  router.handle_message(json{{"e", "props"}, {"d", nullptr}});
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"event"}));  // the account; nothing for the rest

  ui.calls.clear();
  // The entity type is matched without regard to case: "Fill" here, "fill" elsewhere. Nine
  // contracts break the size rule, and the alert comes although no snapshot has been handled.
  router.handle_message(props("Fill", fill(1, "2026-12-15T14:00:00Z", "Buy", 9, 100)));
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"event"}));
  EXPECT_EQ(fired_keys(), (std::vector<std::string>{"oversize:7@1"}));

  router.handle_message(json{{"e", "shutdown"}, {"d", {{"reason", "maintenance"}}}});
  // A clock message is expected traffic and leaves no line. The unknown "md" message does, which
  // is why exactly one debug line is checked.
  router.handle_message(json{{"e", "clock"}, {"d", "x"}});
  router.handle_message(json{{"e", "md"}, {"d", std::string(300, 'x')}});
  EXPECT_EQ(log.at(spdlog::level::warn),
            (std::vector<std::string>{R"(server sent shutdown: {"reason":"maintenance"})"}));
  auto debug = log.at(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 1u);
  // The 300 characters of data are cut so that 120 characters of the message follow the prefix; a
  // large message cannot flood the log.
  EXPECT_EQ(debug[0].size(), std::string("unhandled message: ").size() + 120);
}

TEST_F(RouterTest, StreamedMessagesSkipWhatCannotCountAndFireTheRest) {
  LogCapture log("kestrin.router");
  // Seeds the router and sets the trading day to the 15th, against which the fills below are
  // judged.
  router.handle_live_snapshot(json{{"accounts", json::array({{{"id", 1}, {"name", "Eval A"}}})},
                                   {"contracts", json::array({{{"id", 7}, {"name", "NQZ6"}}})},
                                   {"trade_date", "2026-12-15"}});
  // Takes the fill by value and adds the broker's trade date as year, month and day, so the
  // caller's object is unchanged.
  auto on = [](json fill, int day) {
    fill["tradeDate"] = {{"year", 2026}, {"month", 12}, {"day", day}};
    return fill;
  };
  json unreadable = fill(3, "2026-12-15T14:02:00Z", "Buy", 9, 100);
  unreadable["qty"] = "lots";
  json deleted = props("fill", on(fill(4, "2026-12-15T14:03:00Z", "Buy", 9, 100), 15));
  // A deleted fill is reported with its full data, so the event type is what tells it from a new
  // one.
  deleted["d"]["eventType"] = "Deleted";

  router.handle_live_message(props("fill", on(fill(1, "2026-12-14T20:00:00Z", "Buy", 9, 100), 14)));  // yesterday
  router.handle_live_message(props("fill", unreadable));
  router.handle_live_message(props("fill", unreadable));
  router.handle_live_message(deleted);
  // A message that is not an object is passed over without a throw or a warning.
  router.handle_live_message(json::array({1, 2}));
  EXPECT_TRUE(fired.empty());
  // The fills for yesterday and the deleted one have nine contracts, enough for an oversize alert
  // had they counted.
  EXPECT_EQ(engine.aggregate().trades, 0);
  EXPECT_EQ(log.at(spdlog::level::warn),
            (std::vector<std::string>{"skipped a fill from the broker (id 3): fill: \"qty\" is not a whole number: \"lots\""}));

  // The same size as the skipped fills but dated today, so it fires; this shows that the silence
  // above came from the skipping.
  router.handle_live_message(props("fill", on(fill(5, "2026-12-15T14:04:00Z", "Buy", 9, 100), 15)));
  EXPECT_EQ(fired_keys(), (std::vector<std::string>{"oversize:7@1"}));
  router.handle_live_message(props("fill", on(fill(5, "2026-12-15T14:04:00Z", "Buy", 9, 100), 15)));  // again
  EXPECT_EQ(fired.size(), 1u);

  // A change of the next trading day moves the day before it counts.
  router.handle_live_message(props("fill", on(fill(6, "2026-12-16T14:00:00Z", "Sell", 9, 101), 16)));
  // The fill itself moved the trading day; no snapshot was needed for it.
  EXPECT_EQ(engine.trade_date, date::year_month_day{date::year{2026} / 12 / 16});
  auto info = log.at(spdlog::level::info);
  EXPECT_EQ(std::count(info.begin(), info.end(), "broker trade date is now 2026-12-16"), 1);
}

// A loss that restarts the cooldown 30 s after the first cooldown call-out and also crosses 90 % of
// the daily limit: the merged alert carries the cooldown key, yet its 90 % part was never announced.
TEST_F(RouterTest, MergedAlertWithAnUnannouncedPartIsNotSwallowed) {
  router.handle_message(props("account", {{"id", 1}, {"name", "Eval A"}}));
  router.handle_message(props("contract", {{"id", 7}, {"name", "NQZ6"}}));
  json fills = json::array();
  add_trip(fills, 100, "14:00", "14:01", 100, 95);
  add_trip(fills, 102, "14:05", "14:06", 100, 95);
  add_trip(fills, 104, "14:10", "14:11", 100, 95);
  // One message per fill, so each is judged alone and the third loss starts the cooldown: -$300 so
  // far.
  for (const auto& f : fills) router.handle_message(props("fill", f));
  ASSERT_EQ(fired_keys().back(), "cooldown_start@1");

  now += 30;
  router.handle_message(props("fill", fill(106, "2026-12-15T14:20:00Z", "Buy", 1, 100)));
  // Drops the earlier alerts, including what the entry may have set off, so that the count below
  // belongs to the closing fill.
  fired.clear();
  router.handle_message(props("fill", fill(107, "2026-12-15T14:21:00Z", "Sell", 1, 70)));  // -600: day -900
  ASSERT_EQ(fired.size(), 1u);
  // By its key alone this would be a repeat from 30 seconds ago. It gets through because the
  // merged alert also names its parts, and the daily-limit part is new.
  EXPECT_EQ(fired[0].key, "cooldown_start@1");
  EXPECT_EQ(fired[0].rule, "2 rules broken");
  EXPECT_NE(fired[0].message.find("cooldown, daily loss limit"), std::string::npos) << fired[0].message;
}

TEST_F(RouterTest, SnapshotsCarryTheBrokersLimitsBeforeTheDaysFills) {
  LogCapture log("kestrin.router");
  // Takes the trader's own limit out of play, so the alert at the end can come from the broker's
  // figure alone.
  cfg.rules.daily_loss_limit = 0;
  json fills = json::array();
  add_trip(fills, 100, "14:00", "14:01", 100, 65);  // -700
  json snap = snapshot(fills);
  snap["userAccountAutoLiqs"] = json::array({{{"id", 1}, {"dailyLossAutoLiq", 1000}, {"trailingMaxDrawdown", nullptr}}});
  // The second level is given as text: a number in quotes is read as a number, 48500.0 below.
  snap["marginSnapshots"] = json::array({{{"id", 1}, {"autoLiqLevel", 48000}, {"liqOnlyLevel", "48500"}}});
  router.handle_snapshot(snap);
  EXPECT_EQ(log.at(spdlog::level::info).at(0),
            "snapshot received: accounts=1, contracts=1, userAccountAutoLiqs=1, marginSnapshots=1, fills=2");
  // An ASSERT, because at(1) would throw if the account had no entry.
  ASSERT_TRUE(engine.broker.contains(1));
  EXPECT_EQ(engine.broker.at(1).limits->daily_loss_auto_liq, 1000.0);
  EXPECT_EQ(engine.broker.at(1).margin->liq_only_level, 48500.0);
  // The day stands at -$700 of $1000, so 30 % is left, which is outside the 25 % band; besides,
  // this snapshot only seeds.
  EXPECT_TRUE(fired.empty());

  // The next poll: a loss that brings the day within 25 % of the broker's auto-liquidation is called out.
  add_trip(fills, 102, "14:10", "14:11", 100, 95);  // -100: $200 left of $1000
  now += 60;
  snap = snapshot(fills);
  snap["userAccountAutoLiqs"] = json::array({{{"id", 1}, {"dailyLossAutoLiq", 1000}}});
  router.handle_snapshot(snap);
  // The day is now at -$800, so 20 % is left and the 25 % step is reached. The full list is
  // compared, so no alert of the trader's own daily limit may join it.
  EXPECT_EQ(fired_keys(), (std::vector<std::string>{"broker_daily:25@1"}));
}

TEST_F(RouterTest, UnreadableBrokerFiguresAreWarnedOncePerKindAndAccount) {
  LogCapture log("kestrin.router");
  // netLiq is unreadable in every one of these, so each message has something to warn about,
  // whatever its open P&L is.
  const auto snap_of = [](long long account, json open_pnl) {
    return props("cashBalanceSnapshot", {{"accountId", account}, {"timestamp", "2026-12-15T14:00:00Z"},
                                          {"openPnL", std::move(open_pnl)}, {"netLiq", "lots"}});
  };
  router.handle_message(snap_of(1, "abc"));
  // Also unreadable, but the kind and the account are the same as before, so it adds no second
  // warning.
  router.handle_message(snap_of(1, true));
  // A null is an absent figure, not an unreadable one: the warning for account 2 names netLiq
  // alone.
  router.handle_message(snap_of(2, nullptr));
  router.handle_message(props("userAccountAutoLiq", {{"id", 1}, {"dailyLossAutoLiq", "much"}}));
  router.handle_message(props("userAccountAutoLiq", {{"id", 1}, {"dailyLossAutoLiq", "much"}}));
  router.handle_message(props("marginSnapshot", {{"id", 1}, {"autoLiqLevel", json::object()}}));
  // The live handler shares its memory of warnings with the plain one, so this repeat for account
  // 1 stays quiet.
  router.handle_live_message(props("marginSnapshot", {{"id", 1}, {"autoLiqLevel", "x"}}));
  router.handle_live_message(props("userAccountAutoLiq", {{"id", 3}, {"changesLocked", "no"}}));
  EXPECT_EQ(log.at(spdlog::level::warn),
            (std::vector<std::string>{
                "the broker's cash-balance snapshot for account 1 has unreadable openPnL, netLiq — counted as unknown",
                "the broker's cash-balance snapshot for account 2 has unreadable netLiq — counted as unknown",
                "the broker's auto-liquidation settings for account 1 has unreadable dailyLossAutoLiq — counted as "
                "unknown",
                "the broker's margin snapshot for account 1 has unreadable autoLiqLevel — counted as unknown",
                "the broker's auto-liquidation settings for account 3 has unreadable changesLocked — counted as "
                "unknown"}));
  // Unknown, never 0: nothing was read as an open P&L or a limit.
  EXPECT_FALSE(engine.state_for(1).open_pnl.has_value());
  EXPECT_FALSE(engine.broker.at(1).limits->daily_loss_auto_liq.has_value());
  // Text where a yes or no belongs is unknown too, not false.
  EXPECT_EQ(engine.broker.at(3).limits->changes_locked, std::nullopt);
}

// A recorded read of the broker's figures carries no time of its own: it is played at the replay's
// clock (the last event's time), not at the wall clock, and the trading day stays where it is.
TEST_F(RouterTest, FiguresWithoutTheirOwnTimeDoNotMoveTheReplayClock) {
  const Instant fill_time = parse_ts(std::string_view("2026-12-15T14:00:00Z"));
  router.handle_message(props("account", {{"id", 1}, {"name", "Eval A"}}));
  // An empty timestamp counts as none. No event has set the clock yet, so the expected time is
  // empty.
  router.handle_message(props("userAccountAutoLiq", {{"id", 1}, {"dailyLossAutoLiq", 1000}, {"timestamp", ""}}));
  router.handle_message(props("fill", fill(1, "2026-12-15T14:00:00Z", "Buy", 1, 100)));
  router.handle_message(props("cashBalanceSnapshot", {{"accountId", 1}, {"openPnL", -120}}));
  // A null timestamp is treated like a missing one: the balance is given the time of the fill.
  router.handle_message(props("cashBalanceSnapshot", {{"accountId", 1}, {"openPnL", -130}, {"timestamp", nullptr}}));
  router.handle_message(props("marginSnapshot", {{"id", 1}, {"autoLiqLevel", 48000}}));
  router.handle_message(props("cashBalanceSnapshot",
                              {{"accountId", 1}, {"openPnL", -140}, {"timestamp", "2026-12-15T14:05:00Z"}}));
  router.handle_message(props("cashBalanceSnapshot", {{"accountId", 1}, {"openPnL", -150}}));
  // One entry for each message. A balance without a time takes the clock's, first 14:00 and then
  // 14:05 once a balance with its own time has moved it. The limits and the margin snapshot stay
  // without a time.
  const std::vector<std::optional<Instant>> expected = {
      std::nullopt, std::nullopt, fill_time, fill_time, fill_time, std::nullopt, fill_time + std::chrono::minutes(5),
      fill_time + std::chrono::minutes(5)};
  EXPECT_EQ(ui.times, expected);
  const SessionState& s = engine.state_for(1);
  EXPECT_EQ(s.day, date::year{2026} / 12 / 15);
  EXPECT_EQ(s.open_pnl, -150.0);
  // The last figure, -150, had no time, so it counts as read at 14:05, the clock set by the one
  // before it.
  EXPECT_EQ(s.open_read_at, fill_time + std::chrono::minutes(5));
}

TEST_F(RouterTest, OnFillHearsOfEachFillAppliedAfterTheFirstSnapshot) {
  std::vector<long long> told;
  // The callback gets the account id, so the list shows both how many fills were reported and for
  // whom.
  router.on_fill = [&](long long account) { told.push_back(account); };
  json fills = json::array();
  add_trip(fills, 100, "14:00", "14:01", 100, 99);
  router.handle_snapshot(snapshot(fills));
  EXPECT_TRUE(told.empty()) << "the first snapshot only seeds";

  router.handle_snapshot(snapshot(fills));
  EXPECT_TRUE(told.empty()) << "a poll repeats the day's fills; none is new";

  add_trip(fills, 102, "14:10", "14:11", 100, 99);
  router.handle_snapshot(snapshot(fills));
  // The buy and the sell are reported one by one, both for account 1; the two older fills in the
  // snapshot are not.
  EXPECT_EQ(told, (std::vector<long long>{1, 1}));

  told.clear();
  router.handle_message(props("fill", fill(104, "2026-12-15T14:20:00Z", "Buy", 1, 100, 2)));
  router.handle_live_message(props("fill", fill(105, "2026-12-15T14:21:00Z", "Sell", 1, 100, 2)));
  router.handle_live_message(props("fill", fill(105, "2026-12-15T14:21:00Z", "Sell", 1, 100, 2)));  // again
  // A new balance is not a fill, so it does not reach the callback. With the repeated id 105
  // ignored as well, five messages' worth of news would still be two calls for account 2.
  router.handle_message(props("cashBalanceSnapshot", {{"accountId", 2}, {"openPnL", 0}}));
  EXPECT_EQ(told, (std::vector<long long>{2, 2}));

  // With two accounts named, a fill that names none cannot be placed yet: nobody is told.
  router.handle_message(props("account", {{"id", 2}, {"name", "Eval B"}}));
  router.handle_message(props("fill", json{{"id", 106}, {"contractId", 7}, {"timestamp", "2026-12-15T14:30:00Z"},
                                           {"action", "Buy"}, {"qty", 1}, {"price", 100}}));
  EXPECT_EQ(told, (std::vector<long long>{2, 2}));
}

}  // namespace
}  // namespace halvora
