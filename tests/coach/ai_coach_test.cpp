// The AI coach: which moments it reviews, the per-account gap on the monotonic clock, the run's
// maximum, the queue, how a reply becomes a nudge, and the worker's start and stop.

#include "coach/ai_coach.h"

#include <gtest/gtest.h>

#include "coach/coach_rig.h"
#include "support/run_async.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using testing::LogCapture;
using testing::CoachRig;
using testing::nudge_reply;
using testing::ny;
using testing::text_reply;

SessionState state_of(long long account) {
  SessionState s(account);
  s.day = date::year{2026} / 6 / 1;
  return s;
}

TEST(AiCoachReview, InterestingMoments) {
  const Alert rule_alert{"oversize:4012", "urgent", "Oversize", "Too big.", "Too big.", ""};
  struct Case {
    std::string name;
    bool fill;  // else a position update
    std::function<void(SessionState&)> set;
    std::vector<Alert> triggered;
    bool queued;
  } cases[] = {
      {"a rule alert, any event", false, [](SessionState&) {}, {rule_alert}, true},
      {"losing streak on a position update", false, [](SessionState& s) { s.consecutive_losses = 2; }, {}, false},
      {"first losing fill (streak 1)", true, [](SessionState& s) { s.consecutive_losses = 1; }, {}, true},
      {"fill before the cooldown's end", true, [](SessionState& s) { s.cooldown_until = ny("10:01"); }, {}, true},
      {"fill at the cooldown's end", true, [](SessionState& s) { s.cooldown_until = ny("10:00"); }, {}, false},
      {"loss of half the limit", true, [](SessionState& s) { s.realized_pnl = -500; }, {}, true},
      {"loss under half the limit", true, [](SessionState& s) { s.realized_pnl = -499.99; }, {}, false},
      {"winning fill, nothing else", true, [](SessionState& s) { s.realized_pnl = 120; }, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoachRig rig;
    SessionState s = state_of(0);
    c.set(s);
    Event e = c.fill ? Event{Fill{ny("10:00"), 1, testing::NQ, "Sell", 1, 99.0, 0, 0}}
                     : Event{PositionUpdate{ny("10:00"), testing::NQ, 1, 0, 100.0}};
    EXPECT_TRUE(rig.coach->review(e, s, c.triggered).empty()) << "nudges only ever arrive later";
    EXPECT_EQ(rig.coach->queued().size(), c.queued ? 1u : 0u);
  }

  CoachRig rig;
  rig.h.cfg.rules.daily_loss_limit = 0;  // no limit: no loss is half of it
  SessionState s = state_of(0);
  s.realized_pnl = -5000;
  rig.review_fill(ny("10:00"), 0, s);
  EXPECT_TRUE(rig.coach->queued().empty());
}

TEST(AiCoachReview, GapPerAccountRunsOnTheMonotonicClock) {
  CoachRig rig;  // default gap: 60 s
  SessionState a = state_of(1), b = state_of(2);
  a.consecutive_losses = b.consecutive_losses = 1;
  rig.review_fill(ny("10:00"), 1, a);
  rig.now += 15;
  rig.review_fill(ny("10:01"), 2, b);  // another account: its own gap
  rig.now += 15;
  // Ten minutes later by the fills' stamps, but only 30 s of real time: inside the gap.
  rig.review_fill(ny("10:10"), 1, a);
  rig.now += 31;
  rig.review_fill(ny("10:11"), 1, a);  // 61 s after the first
  std::vector<long long> accounts;
  for (const auto& job : rig.coach->queued()) accounts.push_back(job.account_id);
  EXPECT_EQ(accounts, (std::vector<long long>{1, 2, 1}));
}

TEST(AiCoachReview, FullQueueDropsTheReviewAndKeepsTheGapOpen) {
  LogCapture log("kestrin.ai");
  CoachRig rig;
  for (long long account = 1; account <= 9; ++account) {
    SessionState s = state_of(account);
    s.consecutive_losses = 1;
    rig.review_fill(ny("10:00"), account, s);
  }
  EXPECT_EQ(rig.coach->queued().size(), COACH_QUEUE_MAX);
  EXPECT_EQ(log.at(debug), std::vector<std::string>{"AI coach queue full — dropping review"});

  rig.coach->start(rig.io.get_executor());
  rig.run_ready();
  EXPECT_EQ(rig.api->requests.size(), 8u);
  // The dropped review did not start account 9's gap: at the same moment it is queued now.
  SessionState s = state_of(9);
  s.consecutive_losses = 1;
  rig.review_fill(ny("10:00"), 9, s);
  EXPECT_EQ(rig.coach->queued().size(), 1u);
  testing::run_to_end(rig.io, rig.coach->stop());
}

TEST(AiCoachReview, RecentFillsKeepTheLastEightOfTheAccount) {
  CoachRig rig(ojson{{"min_seconds_between", 0}});
  SessionState quiet = state_of(3), other = state_of(4);
  for (int i = 0; i < 9; ++i) rig.review_fill(ny("10:00") + std::chrono::minutes(i), 3, quiet);  // not interesting
  rig.review_fill(ny("10:30"), 4, other);
  quiet.consecutive_losses = 1;
  rig.review_fill(ny("10:20"), 3, quiet);
  ASSERT_EQ(rig.coach->queued().size(), 1u);
  const ojson& fills = rig.coach->queued().front().context["recent_fills"];
  ASSERT_EQ(fills.size(), COACH_RECENT_FILLS);
  EXPECT_EQ(fills.front()["time"], "10:02 AM") << "the two oldest are gone";
  EXPECT_EQ(fills.back()["time"], "10:20 AM");
}

TEST(AiCoachRun, MaximumHoldsForReviewsAndForQueuedCalls) {
  LogCapture log("kestrin.ai");
  CoachRig rig(ojson{{"min_seconds_between", 0}, {"max_per_session", 3}});
  SessionState s = state_of(1);
  s.consecutive_losses = 1;
  for (int i = 0; i < 5; ++i) rig.review_fill(ny("10:00"), 1, s);
  ASSERT_EQ(rig.coach->queued().size(), 5u) << "none made yet, so all five pass the check at review";

  rig.coach->start(rig.io.get_executor());
  rig.run_ready();
  EXPECT_EQ(rig.api->requests.size(), 3u);
  EXPECT_EQ(rig.coach->calls_made(), 3);
  EXPECT_TRUE(rig.coach->queued().empty());
  EXPECT_EQ(log.at(debug), std::vector<std::string>(2, "AI coach call limit reached — dropping queued review"));

  // The maximum is per run: a new trading day does not reopen it.
  SessionState next_day(1);
  next_day.day = date::year{2026} / 6 / 2;
  next_day.consecutive_losses = 1;
  rig.review_fill(ny("10:00", "2026-06-02"), 1, next_day);
  EXPECT_TRUE(rig.coach->queued().empty());
  testing::run_to_end(rig.io, rig.coach->stop());
}

TEST(AiCoachRun, FailedCallIsLoggedAndTheWorkerGoesOn) {
  LogCapture log("kestrin.ai");
  CoachRig rig(ojson{{"min_seconds_between", 0}});
  rig.api->script.push_back([]() -> ojson { throw MessagesError("HTTP 529: overloaded_error: Overloaded"); });
  rig.api->script.push_back([] { return text_reply("[1, 2]"); });  // JSON, but no object
  rig.api->reply(nudge_reply(true, "calm", "Slow down.", "Slow down."));
  SessionState s = state_of(0);
  s.consecutive_losses = 1;
  for (int i = 0; i < 3; ++i) rig.review_fill(ny("10:00"), 0, s);
  rig.coach->start(rig.io.get_executor());
  rig.run_ready();
  EXPECT_EQ(log.at(err), (std::vector<std::string>{"AI coach call failed: HTTP 529: overloaded_error: Overloaded",
                                                   "AI coach call failed: the reply's text is JSON but not an object"}));
  ASSERT_EQ(rig.fired.size(), 1u);
  EXPECT_EQ(rig.fired[0].voice, "Slow down.");
  EXPECT_EQ(rig.coach->calls_made(), 3) << "failed calls count";
  testing::run_to_end(rig.io, rig.coach->stop());
}

TEST(AiCoachRun, StopDropsTheQueueAndAbandonsTheCallInFlight) {
  LogCapture log("kestrin.ai");
  CoachRig rig(ojson{{"min_seconds_between", 0}});
  rig.api->hang = true;
  SessionState s = state_of(0);
  s.consecutive_losses = 1;
  rig.coach->start(rig.io.get_executor());
  EXPECT_TRUE(rig.coach->running());
  rig.review_fill(ny("10:00"), 0, s);
  rig.run_ready();  // the first call is now in flight
  rig.review_fill(ny("10:01"), 0, s);
  rig.review_fill(ny("10:02"), 0, s);
  ASSERT_EQ(rig.api->requests.size(), 1u);
  ASSERT_EQ(rig.coach->queued().size(), 2u);

  testing::run_to_end(rig.io, rig.coach->stop());
  EXPECT_FALSE(rig.coach->running());
  EXPECT_TRUE(rig.coach->queued().empty());
  EXPECT_EQ(rig.api->requests.size(), 1u);
  EXPECT_TRUE(rig.fired.empty());
  EXPECT_TRUE(log.at(err).empty()) << log.all();
  EXPECT_EQ(log.at(spdlog::level::info), std::vector<std::string>{"AI coach active (model=claude-haiku-4-5)"});
}

TEST(AiCoachRun, ToneChangeReachesTheVeryNextCall) {
  CoachRig rig(ojson{{"persona", "Coach Dee."}, {"model", "claude-sonnet-4-5-20250929"}});
  rig.h.cfg.tone = "firm";
  const ojson context = {{"account", "account"}};
  testing::run_to_end(rig.io, rig.coach->coach_once(0, context));
  rig.h.cfg.tone = "brutal";
  testing::run_to_end(rig.io, rig.coach->coach_once(0, context));
  ASSERT_EQ(rig.api->requests.size(), 2u);
  EXPECT_EQ(rig.api->requests[0]["model"], "claude-sonnet-4-5-20250929");
  EXPECT_EQ(rig.api->requests[0]["system"], coach_system_prompt("Coach Dee.", "firm"));
  EXPECT_EQ(rig.api->requests[1]["system"], coach_system_prompt("Coach Dee.", "brutal"));
}

TEST(AiCoachReply, HowAReplyBecomesANudge) {
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "é";
  struct Case {
    std::string name;
    ojson reply;
    std::optional<Alert> expected;
    std::vector<std::string> debug_lines;
  } cases[] = {
      {"severity outside the three, voice empty: calm, message spoken",
       nudge_reply(true, "high", "  ", "  Step back from the screen.  "),
       Alert{"coach:7", "calm", "Coach", "Step back from the screen.", "Step back from the screen.", "acct 7"},
       {}},
      {"as given", nudge_reply(true, "urgent", "Breathe.", "Tilt is showing."),
       Alert{"coach:7", "urgent", "Coach", "Breathe.", "Tilt is showing.", "acct 7"}, {}},
      {"voice only", nudge_reply(true, "critical", "Stop.", ""), Alert{"coach:7", "critical", "Coach", "Stop.", "", "acct 7"},
       {}},
      {"nothing to say", nudge_reply(true, "calm", "", " "), std::nullopt, {}},
      {"no nudge", nudge_reply(false, "urgent", "x", "y"), std::nullopt, {}},
      {"nudge missing", text_reply(R"({"severity": "urgent", "voice": "x", "message": "y"})"), std::nullopt, {}},
      {"refusal, whatever its text", text_reply(nudge_reply(true, "calm", "x", "y")["content"][0]["text"].get<std::string>(), "refusal"),
       std::nullopt, {"AI coach declined (refusal)"}},
      {"text that is not JSON", text_reply("Sure! Here is a nudge."), std::nullopt,
       {"AI coach returned non-JSON: Sure! Here is a nudge."}},
      {"cut short at max_tokens", text_reply(R"({"nudge": true, "voice": "Sto)", "max_tokens"), std::nullopt,
       {R"(AI coach returned non-JSON: {"nudge": true, "voice": "Sto)"}},
      {"no text block", ojson{{"content", ojson::array({{{"type", "tool_use"}}})}, {"stop_reason", "tool_use"}},
       std::nullopt, {"AI coach returned non-JSON: "}},
      {"quoted text cut at 80 characters", text_reply(long_text), std::nullopt,
       {"AI coach returned non-JSON: " + long_text.substr(0, 160)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("kestrin.ai");
    CoachRig rig;
    rig.api->reply(c.reply);
    testing::run_to_end(rig.io, rig.coach->coach_once(7, ojson{{"account", "acct 7"}}));
    if (c.expected) {
      ASSERT_EQ(rig.fired.size(), 1u);
      EXPECT_EQ(rig.fired[0], *c.expected);
    } else {
      EXPECT_TRUE(rig.fired.empty());
    }
    EXPECT_EQ(log.at(debug), c.debug_lines);
    EXPECT_EQ(rig.api->requests.size(), 1u) << "never retried";
  }
}

TEST(AiCoachReply, SeveralAccountsPrefixTheMessageOnly) {
  CoachRig rig;
  rig.h.account(17, "Eval A");
  rig.h.account(18, "Eval B");
  rig.api->reply(nudge_reply(true, "urgent", "", "Third re-entry in five minutes."));
  testing::run_to_end(rig.io, rig.coach->coach_once(17, ojson::object()));
  ASSERT_EQ(rig.fired.size(), 1u);
  EXPECT_EQ(rig.fired[0], (Alert{"coach:17", "urgent", "Coach", "Third re-entry in five minutes.",
                                 "[Eval A] Third re-entry in five minutes.", "Eval A"}));
}

TEST(AiCoachEngine, ReviewsRealEventsAndSeesTheChecksOwnTexts) {
  CoachRig rig;
  rig.h.account(17, "Eval A");
  rig.h.account(18, "Eval B");
  const auto alerts = rig.h.fill("Buy", 9, 100.0, ny("10:00"), testing::NQ, 17);  // over the contract cap
  ASSERT_FALSE(alerts.empty());
  EXPECT_TRUE(alerts[0].message.starts_with("[Eval A] "));
  ASSERT_EQ(rig.coach->queued().size(), 1u);
  const ojson& ctx = rig.coach->queued().front().context;
  EXPECT_EQ(ctx["account"], "Eval A");
  EXPECT_EQ(ctx["deterministic_alerts_just_fired"][0]["message"], alerts[0].message.substr(9));
}

}  // namespace
}  // namespace halvora
