/*
 * Drives an AlertDispatcher with a hand-set clock, a recording command runner and a captured log.
 * A test fires alerts and then looks at the hook, which runs inside fire, at the queue count, or
 * at the commands the worker gave the runner. Commands appear only after start has been called and
 * the io_context has run, so the tests on repeats and snoozes can judge by the hook without a
 * worker. Settings, clock and runner belong to the fixture and are read while the dispatcher
 * works, so a test steers it by changing them between calls.
 */
#include "alerts/dispatcher.h"

#include <cmath>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/run_async.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using testing::LogCapture;
using testing::RecordingRunner;
using testing::run_to_end;
using Programs = std::vector<std::string>;

// The rule text is fixed, which is why the expected banners and log lines below carry "Revenge
// trade". The fields after the message keep their defaults, so such an alert lists no part keys
// unless a test adds them.
Alert make_alert(std::string key, std::string severity = "urgent", std::string voice = "Step away.",
                 std::string message = "Take a breath.") {
  return Alert{std::move(key), std::move(severity), "Revenge trade", std::move(voice), std::move(message)};
}

// The clock and hook lambdas capture this fixture, and later changes to settings reach a
// dispatcher already made. Tests therefore hold the dispatcher in a local, which is destroyed
// before the members it relies on.
class DispatcherTest : public ::testing::Test {
 protected:
  asio::io_context io;
  AlertSettings settings;
  // In seconds. Time stands still unless a test assigns to it, so snooze and repeat results can be
  // compared exactly.
  double now = 1000.0;
  RecordingRunner runner;
  // Collects for the whole test, so an expected list adds up over all dispatchers that the test
  // makes.
  LogCapture logs{"kestrin.alerts"};
  std::vector<std::string> hooked;  // keys the hook saw, in order

  // The clock lambda reads the member on each call, so moving now takes effect at once. A test may
  // replace the hook set here after the call.
  std::unique_ptr<AlertDispatcher> make(bool mute = false, DeliveryPlatform platform = DeliveryPlatform::mac) {
    auto d = std::make_unique<AlertDispatcher>(settings, mute, runner, [this] { return now; }, platform);
    d->on_alert = [this](const Alert& a) { hooked.push_back(a.key); };
    return d;
  }

  // Starts the worker, stops it (which delivers everything queued) and runs the loop to the end.
  void deliver_all(AlertDispatcher& d) {
    // The start has to come first: stopping a dispatcher that never ran returns with its queue
    // untouched, as StopReturnsAtOnceWhenNeverStarted shows.
    d.start(io.get_executor());
    run_to_end(io, d.stop());
  }
};

TEST_F(DispatcherTest, RepeatWindowCountsFromTheLastFiringThatWentThrough) {
  struct Case {
    std::string name;
    int min_repeat_seconds;
    std::vector<double> fire_at;  // seconds after the start
    std::vector<bool> passes;
  };
  // In the second case the firing at 40 is suppressed and the one at 46 is measured from 0, so 46
  // >= 45 passes. Measured from 40 it would be only 6 s old and fail. The third case shows that
  // the boundary itself passes.
  const std::vector<Case> cases = {
      {"default window", 45, {0, 30, 50}, {true, false, true}},
      {"suppressed repeat does not move the window", 45, {0, 40, 46}, {true, false, true}},
      {"exactly the window apart", 45, {0, 45}, {true, true}},
      {"window 0 suppresses nothing", 0, {0, 0, 1}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.min_repeat_seconds = c.min_repeat_seconds;
    hooked.clear();
    // A new dispatcher for each case, since the clock jumps back to 1000 and a record left by the
    // previous case would distort the first firing.
    auto d = make();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.fire_at.size(); ++i) {
      now = 1000.0 + c.fire_at[i];
      d->fire(make_alert("revenge@17"));
      if (c.passes[i]) expected.push_back("revenge@17");
    }
    EXPECT_EQ(hooked, expected);
    // No worker was started, so each alert that passed is still in the queue.
    EXPECT_EQ(d->queued(), expected.size());
  }
  // One line each from the first two cases; the other two suppress nothing.
  EXPECT_EQ(logs.at(debug), Programs(2, "suppressed repeat alert revenge@17"));
}

TEST_F(DispatcherTest, MergedAlertPassesWhileAnyOfItsPartsIsUnannounced) {
  struct Step {
    double at;
    Alert alert;
    bool passes;
  };
  Alert cooldown = make_alert("cooldown_violation@17", "critical");
  Alert loss90 = make_alert("daily_loss:90@17", "urgent");
  // A second entry inside the cooldown that also crosses 90 % of the loss limit: merged under the
  // worst part's key, which was announced 30 s before, carrying the 90 % warning never heard.
  Alert merged = cooldown;
  // The repeat check goes by these parts and not by the alert's own key alone. At 30 the cooldown
  // part is 30 s old and still inside the window, but the 90 % part has no record, so the whole
  // alert passes.
  merged.part_keys = {"cooldown_violation@17", "daily_loss:90@17"};
  // After the pass at 30 both parts carry that time. They are 10 s old at 40, 20 s at 50 and 46 s
  // at 76, which is past the window.
  const std::vector<Step> steps = {
      {0, cooldown, true},
      {30, merged, true},
      {40, merged, false},  // every part announced just now
      {50, loss90, false},  // the merge recorded its parts too
      {76, merged, true},   // both parts last fired at 30: their window has run out
  };
  auto d = make();
  std::size_t passed = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    now = 1000.0 + s.at;
    d->fire(s.alert);
    if (s.passes) ++passed;
    // The running total is compared at each step, so a wrong decision shows up at the step that
    // made it.
    EXPECT_EQ(hooked.size(), passed);
  }
}

TEST_F(DispatcherTest, SnoozeLengthIsClampedToOneToSixtyMinutes) {
  struct Case {
    std::string name;
    double minutes;
    double seconds;
  };
  // The length is held between 1 and 60 minutes and returned in seconds: 1.5 gives 90, -5 rises to
  // 60 and 600 drops to 3600. NaN compares false with everything, so the result of a clamp depends
  // on how it is written; here it must end at the upper bound.
  const std::vector<Case> cases = {
      {"zero", 0, 60},       {"negative", -5, 60},           {"fraction kept", 1.5, 90},
      {"in range", 15, 900}, {"too long", 600, 3600},        {"not a number", std::nan(""), 3600},
      {"infinite", INFINITY, 3600},
  };
  auto d = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d->snooze(c.minutes), c.seconds);
    // The clock has not moved since the call, so the full length is left, whatever the previous
    // case had set.
    EXPECT_EQ(d->snooze_left_s(), c.seconds);
  }
  // Each call counts as a use, including those whose length was clamped.
  EXPECT_EQ(d->snoozes_used(), static_cast<int>(cases.size()));
}

TEST_F(DispatcherTest, NewSnoozeReplacesTheRemainingTime) {
  auto d = make();
  EXPECT_EQ(d->snooze_left_s(), 0.0);
  d->snooze(15);
  now += 600;
  // 15 min is 900 s, and 600 s of it have passed.
  EXPECT_EQ(d->snooze_left_s(), 300.0);
  d->snooze(5);
  // Five minutes counted from now. Had the new snooze been added to the old one, 600 s would be
  // left.
  EXPECT_EQ(d->snooze_left_s(), 300.0);
  EXPECT_EQ(d->snoozes_used(), 2);
  // One second past the end: the remaining time stops at 0 and does not turn negative.
  now += 301;
  EXPECT_EQ(d->snooze_left_s(), 0.0);
  EXPECT_EQ(logs.at(info), (Programs{
                               "call-outs snoozed for 15 min (use #1 today) — critical alerts still fire",
                               "call-outs snoozed for 5 min (use #2 today) — critical alerts still fire",
                           }));
}

TEST_F(DispatcherTest, SnoozeHoldsBackAllButCriticalAndRecordsNothing) {
  auto d = make();
  d->snooze(15);
  // Leaves 900 - 60 = 840 s, the figure in the log line checked below.
  now += 60;
  d->fire(make_alert("overtrading@17", "urgent", "Too many.", "Trade 10 of 9."));
  d->fire(make_alert("revenge@17", "calm"));
  // Only the severity lets this one through; the urgent and calm alerts above are held back.
  d->fire(make_alert("daily_loss:100@17", "critical", "Done for the day.", "Limit hit."));
  EXPECT_EQ(hooked, Programs{"daily_loss:100@17"});
  EXPECT_EQ(d->queued(), 1u);
  // Index 0 is the line that announced the snooze, so the first held-back alert is at index 1.
  EXPECT_EQ(logs.at(info)[1], "snoozed (840s left): [Revenge trade] Trade 10 of 9.");

  // Held-back alerts never entered the repeat record: once the snooze ends they fire at once.
  now += 841;
  // The clock has just moved 841 s, one more than was left. The same key was fired during the
  // snooze, so a pass here proves that holding an alert back leaves no repeat record.
  d->fire(make_alert("overtrading@17"));
  // And unsnooze ends a snooze at once.
  d->snooze(30);
  d->unsnooze();
  EXPECT_EQ(d->snooze_left_s(), 0.0);
  d->fire(make_alert("revenge@17", "calm"));
  EXPECT_EQ(hooked, (Programs{"daily_loss:100@17", "overtrading@17", "revenge@17"}));

  // The critical alert was the first to be queued, so its banner and speech are the first two
  // commands. The alerts that passed later add theirs after it.
  deliver_all(*d);
  // The critical one was shown and spoken in full during the snooze.
  ASSERT_GE(runner.commands.size(), 2u);
  EXPECT_EQ(runner.commands[0],
            (Command{"osascript",
                     {"-e", R"(display notification "Limit hit." with title "Halvora" subtitle "Revenge trade")"
                            R"( sound name "Sosumi")"}}));
  // A critical alert is spoken with an explicit rate, just as its banner has a sound; the other
  // severities get neither.
  EXPECT_EQ(runner.commands[1], (Command{"say", {"-r", "175", "Done for the day."}}));
}

TEST_F(DispatcherTest, LogsEachPassingAlertWithItsSeverityIcon) {
  auto d = make();
  // Three different keys, because the clock stands still and a repeated key would be suppressed
  // before it is logged.
  d->fire(make_alert("a", "calm", "v", "calm one"));
  d->fire(make_alert("b", "urgent", "v", "urgent one"));
  d->fire(make_alert("c", "critical", "v", "critical one"));
  EXPECT_EQ(logs.at(warn), (Programs{
                               "🟡 ALERT [Revenge trade/calm] calm one",
                               "🟠 ALERT [Revenge trade/urgent] urgent one",
                               "🔴 ALERT [Revenge trade/critical] critical one",
                           }));
}

TEST_F(DispatcherTest, HookRunsSynchronouslyBeforeQueueingAndItsFailureReachesTheCaller) {
  auto d = make();
  std::vector<std::size_t> queued_when_hooked;
  // Replaces the hook from make. The queue size seen inside it shows whether the current alert has
  // been added yet.
  d->on_alert = [&](const Alert& a) {
    queued_when_hooked.push_back(d->queued());
    if (a.key == "bad") throw std::runtime_error("dashboard gone");
  };
  d->fire(make_alert("first"));
  d->fire(make_alert("second"));
  // The exception leaves fire before the alert is queued, so the count stays at 2 although the
  // hook ran three times.
  EXPECT_THROW(d->fire(make_alert("bad")), std::runtime_error);
  EXPECT_EQ(queued_when_hooked, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(d->queued(), 2u);

  // Without a hook alerts still pass and queue.
  d->on_alert = nullptr;
  d->fire(make_alert("third"));
  EXPECT_EQ(d->queued(), 3u);
}

TEST_F(DispatcherTest, DeliversInFiringOrderOneAtATime) {
  auto d = make();
  d->start(io.get_executor());
  // The worker is started but the loop has not run yet, so all three alerts wait in the queue and
  // the voice set below applies to the first one too.
  d->fire(make_alert("one", "urgent", "First.", "m1"));
  d->fire(make_alert("two", "critical", "Second.", "m2"));
  d->fire(make_alert("three", "calm", "Third.", "m3"));
  // Settings are read when delivering, not when firing: a voice chosen now applies.
  settings.voice_name = "Samantha";
  run_to_end(io, d->stop());
  // fmt checks literal format strings at compile time; this one is a run-time string, so each use
  // below wraps it in fmt::runtime.
  const std::string banner = R"(display notification "{}" with title "Halvora" subtitle "Revenge trade")";
  EXPECT_EQ(runner.commands, (std::vector<Command>{
                                 {"osascript", {"-e", fmt::format(fmt::runtime(banner), "m1")}},
                                 {"say", {"-v", "Samantha", "First."}},
                                 {"osascript", {"-e", fmt::format(fmt::runtime(banner), "m2") +
                                                          R"( sound name "Sosumi")"}},
                                 {"say", {"-v", "Samantha", "-r", "175", "Second."}},
                                 {"osascript", {"-e", fmt::format(fmt::runtime(banner), "m3")}},
                                 {"say", {"-v", "Samantha", "Third."}},
                             }));
  // The order of the list alone would not show two commands running at the same time.
  EXPECT_EQ(runner.max_in_flight, 1) << "deliveries overlapped";
}

TEST_F(DispatcherTest, WhatRunsDependsOnMuteSettingsAndTheVoiceLine) {
  struct Case {
    std::string name;
    bool mute, voice, notifications;
    std::string voice_line;
    Programs expected;
  };
  // An alert gives at most a banner followed by speech. Each setting removes one of them, a voice
  // line of nothing but blanks removes the speech, and mute overrides both settings.
  const std::vector<Case> cases = {
      {"both on", false, true, true, "Stop.", {"osascript", "say"}},
      {"blank line not spoken", false, true, true, " \t ", {"osascript"}},
      {"empty line not spoken", false, true, true, "", {"osascript"}},
      {"voice only", false, true, false, "Stop.", {"say"}},
      {"banners only", false, false, true, "Stop.", {"osascript"}},
      {"both off", false, false, false, "Stop.", {}},
      {"mute", true, true, true, "Stop.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.voice = c.voice;
    settings.notifications = c.notifications;
    // The runner and the hook record belong to the fixture and would otherwise carry the previous
    // case's entries into this one.
    runner.commands.clear();
    hooked.clear();
    // The new dispatcher also lets key "k" pass again, since the clock does not move between
    // cases.
    auto d = make(c.mute);
    d->fire(make_alert("k", "urgent", c.voice_line));
    deliver_all(*d);
    EXPECT_EQ(runner.programs(), c.expected);
    EXPECT_EQ(hooked, Programs{"k"}) << "the dashboard and push see every alert";
    // Mute and disabled settings do not leave alerts waiting: the worker takes them off the queue
    // and runs nothing.
    EXPECT_EQ(d->queued(), 0u);
  }
}

TEST_F(DispatcherTest, DeliveryFailuresAreLoggedAndTheWorkerGoesOn) {
  struct Case {
    std::string name;
    DeliveryPlatform platform;
    Programs missing;
    std::map<std::string, CommandResult> results;
    // A program listed in missing is not recorded as run, which is why the first case expects an
    // empty list.
    Programs expected_runs;  // for two alerts
    Programs expected_errors;
  };
  // The exit status, the signal number and the tool's output. A result of {-1, 9, ""} further down
  // is reported as killed by signal 9.
  CommandResult no_service{1, 0, "Cannot autolaunch D-Bus without X11 $DISPLAY\n"};
  // The platforms differ on purpose in these rows: on mac a banner tool that cannot be run ends
  // that alert's delivery before the speech, while on Linux any banner failure lets the speech go
  // on and logs no error. Exit status counts for Linux speech but not on mac.
  const std::vector<Case> cases = {
      {"missing banner tool skips the speech",
       DeliveryPlatform::mac,
       {"osascript"},
       {},
       {},
       {"alert delivery failed: banner for k1: cannot run osascript: No such file or directory",
        "alert delivery failed: banner for k2: cannot run osascript: No such file or directory"}},
      {"missing speech tool",
       DeliveryPlatform::mac,
       {"say"},
       {},
       {"osascript", "osascript"},
       {"alert delivery failed: speech for k1: cannot run say: No such file or directory",
        "alert delivery failed: speech for k2: cannot run say: No such file or directory"}},
      {"mac exit status is not looked at",
       DeliveryPlatform::mac,
       {},
       {{"osascript", CommandResult{1, 0, "err"}}, {"say", CommandResult{1, 0, "err"}}},
       {"osascript", "say", "osascript", "say"},
       {}},
      {"no notification service on linux: warned once, still speaks",
       DeliveryPlatform::linux_desktop,
       {},
       {{"notify-send", no_service}},
       {"notify-send", "espeak-ng", "notify-send", "espeak-ng"},
       {}},
      {"missing banner tool on linux still speaks",
       DeliveryPlatform::linux_desktop,
       {"notify-send"},
       {},
       {"espeak-ng", "espeak-ng"},
       {}},
      {"speech that fails on linux",
       DeliveryPlatform::linux_desktop,
       {},
       {{"espeak-ng", CommandResult{-1, 9, ""}}},
       {"notify-send", "espeak-ng", "notify-send", "espeak-ng"},
       {"alert delivery failed: speech for k1: espeak-ng killed by signal 9",
        "alert delivery failed: speech for k2: espeak-ng killed by signal 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's capture runs through all cases; a separate one lets the error list be compared
    // exactly for each.
    LogCapture case_logs("kestrin.alerts");
    runner.commands.clear();
    runner.missing = c.missing;
    runner.results = c.results;
    auto d = make(false, c.platform);
    d->fire(make_alert("k1"));
    // The second alert shows that the worker outlives a failure on the first.
    d->fire(make_alert("k2"));
    deliver_all(*d);
    EXPECT_EQ(runner.programs(), c.expected_runs);
    EXPECT_EQ(case_logs.at(err), c.expected_errors);
  }
}

TEST_F(DispatcherTest, LinuxBannerOutageIsWarnedOncePerSpell) {
  CommandResult no_service{1, 0, "Cannot autolaunch D-Bus without X11 $DISPLAY\n"};
  // The tool's output ends in a line break, which is trimmed so that the warning stays on one
  // line.
  const std::string outage =
      "desktop banners unavailable: notify-send exited with status 1: Cannot autolaunch D-Bus without X11 "
      "$DISPLAY; call-outs are still spoken and shown on the dashboard";
  auto d = make(false, DeliveryPlatform::linux_desktop);
  d->start(io.get_executor());
  // A context that ran out of work stays stopped until restart, and poll would then do nothing.
  // Using poll runs what is ready and returns, without waiting for the worker to end.
  auto deliver = [&](const std::string& key) {
    d->fire(make_alert(key));
    io.restart();
    io.poll();
  };
  runner.results = {{"notify-send", no_service}};
  deliver("k1");
  deliver("k2");
  runner.results.clear();  // the notification service comes back
  deliver("k3");
  runner.results = {{"notify-send", no_service}};
  deliver("k4");
  run_to_end(io, d->stop());
  std::vector<std::string> warnings;
  // Passing alerts are logged at the same level, so their ALERT lines are filtered out to leave
  // the outage warnings.
  for (const auto& line : logs.at(warn)) {
    if (line.find("ALERT") == std::string::npos) warnings.push_back(line);
  }
  // k1 warns, k2 falls in the same outage and is silent, k3 shows a banner and ends the outage,
  // and k4 warns again.
  EXPECT_EQ(warnings, (std::vector<std::string>{outage, outage})) << "once per outage, again after a banner showed";
  EXPECT_TRUE(logs.at(err).empty());
  EXPECT_EQ(runner.programs(), (Programs{"notify-send", "espeak-ng", "notify-send", "espeak-ng", "notify-send",
                                         "espeak-ng", "notify-send", "espeak-ng"}));
}

TEST_F(DispatcherTest, ResetForgetsRepeatsButKeepsTheSnooze) {
  auto d = make();
  d->fire(make_alert("daily_loss:70@17", "critical"));
  d->snooze(10);
  // A snooze lets critical alerts through, so it is the repeat window that stops this one.
  d->fire(make_alert("daily_loss:70@17", "critical"));
  EXPECT_EQ(hooked.size(), 1u);
  d->reset();
  d->fire(make_alert("daily_loss:70@17", "critical"));
  EXPECT_EQ(hooked.size(), 2u);
  // The full 10 minutes, as the clock has not moved and reset did not touch the snooze.
  EXPECT_EQ(d->snooze_left_s(), 600.0);
}

TEST_F(DispatcherTest, StopReturnsAtOnceWhenNeverStarted) {
  auto d = make();
  d->fire(make_alert("k"));
  // Without a worker there is nothing to wait for; a stop that waited for the queue to empty would
  // hang here.
  run_to_end(io, d->stop());
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_EQ(d->queued(), 1u);
}

TEST_F(DispatcherTest, StopDeliversEverythingIncludingAlertsFiredWhileItWaits) {
  auto d = make();
  d->start(io.get_executor());
  d->fire(make_alert("before", "urgent", "Before."));
  bool stopping = false;
  int fired_during_stop = 0;
  // Fires new alerts from inside a delivery. Counting only speech gives one firing per alert, and
  // the limit of 2 lets the queue run dry: "Before." brings on "During 1.", which brings on
  // "During 2.".
  runner.on_run = [&](const Command& c) {
    if (stopping && c.program == "say" && fired_during_stop < 2) {
      ++fired_during_stop;
      d->fire(make_alert("during" + std::to_string(fired_during_stop), "urgent",
                         "During " + std::to_string(fired_during_stop) + "."));
    }
  };
  auto stop_it = [&]() -> asio::awaitable<void> {
    // Set right before stop with no suspension in between, so the runner hook fires only for
    // deliveries made once the stop has begun.
    stopping = true;
    co_await d->stop();
  };
  run_to_end(io, stop_it());
  EXPECT_EQ(fired_during_stop, 2);
  std::vector<std::string> spoken;
  for (const auto& c : runner.commands) {
    // The spoken text is the last argument, after any voice or rate options.
    if (c.program == "say") spoken.push_back(c.args.back());
  }
  EXPECT_EQ(spoken, (Programs{"Before.", "During 1.", "During 2."}));
  EXPECT_EQ(d->queued(), 0u);

  // A stopped dispatcher can be started again.
  d->fire(make_alert("after", "urgent", "After."));
  deliver_all(*d);
  EXPECT_EQ(runner.commands.back().args.back(), "After.");
}

}  // namespace
}  // namespace halvora
