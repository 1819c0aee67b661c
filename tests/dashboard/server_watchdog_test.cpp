// The server's own call-outs, driven by hand with a fake connection and a hand-set wall clock: the
// "not watching" watchdog and the once-a-day clean-session call-out.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>

#include "alerts/dispatcher.h"
#include "dashboard/controller.h"
#include "dashboard/server.h"
#include "engine/engine_harness.h"
#include "support/log_capture.h"
#include "engine/history.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::LogCapture;
using testing::ny;

// Each test builds a fresh LiveServer, sets the connection state, the session states and the wall
// clock, then calls check_watchdog(), check_clean_session() or tick() itself; no loop runs, so
// nothing fires between those calls. An alert goes from UIServer through AlertDispatcher to the
// on_alert hook, which stores it in `fired` unless a test replaces the hook, and the tests compare
// what arrived. State and clock must be set before the check that reads them. note_sync() counts
// from the clock's time at the call, so advancing `wall` afterwards is what ages a snapshot.
constexpr date::year_month_day MONDAY{date::year{2026}, date::June, date::day{1}};
constexpr date::year_month_day TUESDAY{date::year{2026}, date::June, date::day{2}};
constexpr date::year_month_day SATURDAY{date::year{2026}, date::June, date::day{6}};

// Tests assign `state` directly and the next check reads it through status(). It starts as
// "waiting_token", so a new LiveServer counts as not connected until a test says otherwise.
class StatusController : public Controller {
 public:
  void log_out() override {}
  std::string status() const override { return state; }
  std::string detail() const override { return ""; }
  std::optional<std::string> submit_token(std::string_view) override { return std::nullopt; }
  std::string state = "waiting_token";
};

// A live server with a connection, a muted dispatcher that lets every repeat through, and a clock
// the test moves by hand. Every alert that passes the dispatcher lands in `fired`.
struct LiveServer {
  Harness h;
  // Declared before the dispatcher because members are initialised in declaration order and the
  // dispatcher's initialiser uses it.
  AlertSettings settings;
  AlertDispatcher dispatcher{settings, /*mute=*/true};
  StatusController controller;
  // ny() without a date falls on 2026-06-01, the same day as MONDAY.
  Instant wall = ny("10:00");
  std::vector<Alert> fired;
  // Last member, so it is destroyed first, while the controller, dispatcher and engine it was
  // given still exist.
  std::unique_ptr<UIServer> ui;

  explicit LiveServer(const std::string& mode = "live") {
    // With the dispatcher's own repeat limit at zero, a single alert after several checks shows
    // that the server held back the others.
    settings.min_repeat_seconds = 0;
    dispatcher.on_alert = [this](const Alert& a) { fired.push_back(a); };
    ui = std::make_unique<UIServer>(h.engine, h.cfg, mode);
    // The lambdas capture `this` and the server points at members, so a LiveServer has to stay
    // where it was built.
    ui->wall_clock = [this] { return wall; };
    ui->controller = &controller;
    ui->dispatcher = &dispatcher;
  }

  // One account's day as the engine would hold it.
  SessionState& day(long long account, date::year_month_day on, long long trades, double pnl) {
    // The reference leads into the engine's own state, so later writes through the returned value
    // are seen by the next check.
    SessionState& s = h.engine.state_for(account);
    s.day = on;
    s.trades_today = trades;
    s.realized_pnl = pnl;
    return s;
  }

  std::vector<std::string> fired_keys() const {
    std::vector<std::string> out;
    for (const auto& a : fired) out.push_back(a.key);
    return out;
  }
};

Alert blind(const std::string& why) {
  return Alert{"watchdog:blind", "critical", "NOT WATCHING",
               "Heads up. I've stopped watching your account. You are trading unmonitored.",
               "I've " + why +
                   " — I am NOT watching your account right now. Your rules are not being enforced. Reconnect "
                   "before you trade.",
               ""};
}

// ---- watchdog ----

TEST(DashboardWatchdog, OneAlertPerBlindSpellRearmedByAHealthyFeed) {
  LiveServer s;
  LogCapture log("kestrin.ui");

  // No token yet: blind from the first tick, and it stays one alert however long it lasts.
  s.ui->check_watchdog();
  // Moving from one unconnected status to another does not end the spell, so the second check adds
  // no alert.
  s.controller.state = "connecting";
  s.wall += 30s;
  s.ui->check_watchdog();
  ASSERT_EQ(s.fired.size(), 1u);
  EXPECT_EQ(s.fired[0], blind("lost the connection to Tradovate"));

  // Connected with a fresh snapshot: healthy, said in the log only.
  s.controller.state = "connected";
  s.ui->note_sync();
  s.ui->check_watchdog();
  // The second healthy check shows that recovery is logged on the change only; the log comparison
  // below allows exactly one line.
  s.ui->check_watchdog();
  EXPECT_EQ(s.fired.size(), 1u) << "nothing is spoken on recovery";
  EXPECT_EQ(log.at(spdlog::level::info), std::vector<std::string>{"watchdog: feed healthy again — watching resumed"});

  // The snapshots stop: a new spell, a new alert, with its own reason.
  s.wall += 46s + 700ms;
  // 46.7 s since note_sync() is past the 45 s limit, and the text cuts it to 46. The check a
  // minute later belongs to the same spell, so the reason stays as first announced.
  s.ui->check_watchdog();
  s.wall += 60s;
  s.ui->check_watchdog();
  ASSERT_EQ(s.fired.size(), 2u);
  EXPECT_EQ(s.fired[1], blind("had no data for 46s"));
}

TEST(DashboardWatchdog, StaleOnlyAfterMoreThanTheLimitSinceTheLastSnapshot) {
  struct Case {
    const char* name;
    std::optional<Instant::duration> since_snapshot;  // absent: no snapshot yet
    Instant::duration later;
    std::optional<std::string> why;
  } cases[] = {
      {"46.7 s quiet, cut to whole seconds", 0s, 46s + 700ms, "had no data for 46s"},
      {"exactly the limit is not stale", 0s, 45s, std::nullopt},
      {"just past the limit", 0s, 45s + 1us, "had no data for 45s"},
      {"before the first snapshot only the status counts", std::nullopt, 10min, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer s;
    s.controller.state = "connected";
    // The snapshot is noted at the starting time, so the quiet time equals `later`. Without this
    // call there is nothing to grow stale, and ten minutes connected still raise no alert.
    if (c.since_snapshot) s.ui->note_sync();
    s.wall += c.later;
    s.ui->check_watchdog();
    if (c.why) {
      ASSERT_EQ(s.fired.size(), 1u);
      EXPECT_EQ(s.fired[0].message, blind(*c.why).message);
    } else {
      EXPECT_TRUE(s.fired.empty());
    }
  }
}

TEST(DashboardWatchdog, AFailingHookIsLoggedAndTheSpellStaysAnnounced) {
  LiveServer s;
  LogCapture log("kestrin.ui");
  int calls = 0;
  // Replaces the recording hook, so `calls` counts the attempts. The exception must not leave
  // check_watchdog(), and the spell must count as announced although the hook failed.
  s.dispatcher.on_alert = [&](const Alert&) {
    ++calls;
    throw std::runtime_error("hook down");
  };
  EXPECT_NO_THROW(s.ui->check_watchdog());
  EXPECT_NO_THROW(s.ui->check_watchdog());
  EXPECT_EQ(calls, 1) << "a failed call-out is not retried every tick";
  EXPECT_EQ(log.at(spdlog::level::warn), std::vector<std::string>{"could not fire watchdog alert\nhook down"});
}

// ---- both checks on the tick ----

TEST(DashboardServerChecks, TheTickRunsBothChecksInLiveModeOnly) {
  struct Case {
    const char* mode;
    std::vector<std::string> keys;
  } cases[] = {
      {"live", {"watchdog:blind", "clean:2026-06-01"}},
      {"replay", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LiveServer s(c.mode);
    // Both checks are due here: the controller is still waiting for a token, and 16:05 is past the
    // window's 16:00 end. The expected keys also fix the order, watchdog first, and the second
    // tick must add nothing.
    s.day(0, MONDAY, 3, 1240.5);
    s.wall = ny("16:05");
    s.ui->tick();
    s.ui->tick();
    EXPECT_EQ(s.fired_keys(), c.keys);
  }
}

TEST(DashboardServerChecks, WithoutADispatcherTheWatchdogFeedsThePageAndTheCallOutStaysQuiet) {
  LiveServer s;
  s.ui->dispatcher = nullptr;
  s.day(0, MONDAY, 3, 1240.5);
  s.wall = ny("16:05");
  s.ui->tick();
  // One entry means that the watchdog alert reached the server's own feed directly and the
  // clean-session call-out added none, although the day was clean and over.
  ASSERT_EQ(s.ui->alerts().size(), 1u);
  EXPECT_EQ(s.ui->alerts().front()["message"], blind("lost the connection to Tradovate").message);
  EXPECT_TRUE(s.fired.empty());
}

// ---- clean-session call-out ----

TEST(DashboardCleanSession, ACleanDayIsAnnouncedOnceOverAllAccounts) {
  LiveServer s;
  // The accounts are summed: 2 + 1 trades, and 1000 + 240.5 = 1240.5, which the message shows as
  // +$1,240.
  s.day(1, MONDAY, 2, 1000);
  s.day(2, MONDAY, 1, 240.5);
  s.wall = ny("16:05");
  s.ui->check_clean_session();
  s.wall = ny("19:00");
  s.ui->check_clean_session();
  ASSERT_EQ(s.fired.size(), 1u);
  EXPECT_EQ(s.fired[0],
            (Alert{"clean:2026-06-01", "calm", "Clean session", "3 trades, zero flags. You traded your own rules today.",
                   "3 trades, zero flags, +$1,240. You stopped where you said you would. That's the whole job.", ""}));

  // The next day is a day of its own.
  s.day(1, TUESDAY, 1, -85);
  // Both accounts move to the new day. One trade and none make "1 trades", and the loss is written
  // with a real minus sign before the dollar.
  s.day(2, TUESDAY, 0, 0);
  s.wall = ny("16:00", "2026-06-02");
  s.ui->check_clean_session();
  ASSERT_EQ(s.fired.size(), 2u);
  EXPECT_EQ(s.fired[1].key, "clean:2026-06-02");
  EXPECT_EQ(s.fired[1].message,
            "1 trades, zero flags, \u2212$85. You stopped where you said you would. That's the whole job.");
}

TEST(DashboardCleanSession, DaysThatAreNotCleanAreSettledSilently) {
  struct Case {
    const char* name;
    long long trades;
    bool broke_a_rule;
    long long breaks_in_history;
  } cases[] = {
      {"a broken rule", 3, true, 0},
      {"no trades", 0, false, 0},
      {"breaks only the history remembers (restarted mid-day)", 3, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer s;
    SessionState& st = s.day(0, MONDAY, c.trades, 1240.5);
    if (c.broke_a_rule) st.broken_rule_keys.insert("revenge");
    if (c.breaks_in_history > 0) {
      // The history holds two breaks while the live state has none. The push must not wipe them,
      // since the check then has only the history to tell it that the day was not clean.
      s.ui->history().observe("2026-06-01", 3, 1240.5, c.breaks_in_history);
      s.ui->push();  // the restarted daemon records the day with the breaks it no longer knows of
    }
    s.wall = ny("16:05");
    s.ui->check_clean_session();
    EXPECT_TRUE(s.fired.empty());

    // Settled, not just skipped: the day is never looked at again, even if it now looks clean.
    st.broken_rule_keys.clear();
    // The live state alone would now pass as clean, so in the first two cases only the memory of
    // the settled day keeps the second check quiet.
    st.trades_today = 3;
    s.wall = ny("17:00");
    s.ui->check_clean_session();
    EXPECT_TRUE(s.fired.empty());
  }
}

// The call-out waits for the latest end among the windows that open on the state's day, each read
// on its own clock. If none opens that day, it waits until the day is over; without windows or
// without a day it stays silent.
TEST(DashboardCleanSession, WaitsUntilTheDaysLastWindowHasEnded) {
  SessionWindow rth;  // the harness's own window, Mon-Fri 09:30-16:00 New York
  rth.days = {0, 1, 2, 3, 4};
  rth.start = {9, 30};
  rth.end = {16, 0};
  // A copy, so it keeps the weekdays and time zone of `rth` and differs only in its hours.
  SessionWindow evening = rth;
  evening.start = {18, 0};
  evening.end = {20, 0};
  SessionWindow london = rth;  // 09:00-17:00 in New York
  london.start = {14, 0};
  london.end = {22, 0};
  london.tz = find_zone("Europe/London");

  struct Case {
    const char* name;
    std::vector<SessionWindow> windows;
    std::optional<date::year_month_day> day;
    Instant now;
    bool announced;
  } cases[] = {
      {"inside the window", {rth}, MONDAY, ny("15:59:59"), false},
      {"before the window opens", {rth}, MONDAY, ny("08:00"), false},
      {"the moment the window ends", {rth}, MONDAY, ny("16:00"), true},
      {"between two windows", {rth, evening}, MONDAY, ny("17:00"), false},
      {"after the later window", {rth, evening}, MONDAY, ny("20:00"), true},
      {"the next morning, before it opens again", {rth}, MONDAY, ny("08:00", "2026-06-02"), true},
      {"a window on its own clock still open", {rth, london}, MONDAY, ny("16:30"), false},
      {"a window on its own clock closed", {rth, london}, MONDAY, ny("17:00"), true},
      {"a day no window opens on, that day", {rth}, SATURDAY, ny("23:00", "2026-06-06"), false},
      {"a day no window opens on, the day after", {rth}, SATURDAY, ny("00:00:01", "2026-06-07"), true},
      {"no window configured", {}, MONDAY, ny("20:00"), false},
      {"no state has a day", {rth}, std::nullopt, ny("20:00"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer s;
    // Set after the server was built: the windows are read from the configuration at the time of
    // the check.
    s.h.cfg.session_windows = c.windows;
    // day() takes a plain date, so MONDAY goes in first and the case's optional, possibly empty,
    // then replaces it.
    s.day(0, MONDAY, 3, 1240.5).day = c.day;
    s.wall = c.now;
    s.ui->check_clean_session();
    EXPECT_EQ(s.fired.size(), c.announced ? 1u : 0u);
  }
}

}  // namespace
}  // namespace halvora
