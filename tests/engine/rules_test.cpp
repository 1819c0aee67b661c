/*
 * Runs fills, position reports and cash reports through the engine and checks the alerts that each
 * event returns, by key or by full text. The Harness keeps configuration and account state between
 * calls, so an alert depends on the events before it; cases therefore start from a new Harness and
 * set their limits before sending anything. Keys name the rule and usually the account, here "@0",
 * and the size and budget rules add the contract. The tests lean on the Harness defaults, among
 * them a daily loss limit of $1000, a maximum of 5 contracts, a 3-minute revenge window and a
 * 15-minute cooldown.
 */
#include <functional>

#include <gtest/gtest.h>

#include "engine/engine_harness.h"

namespace halvora {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The alert with that key among an event's alerts.
const Alert* find_key(const std::vector<Alert>& alerts, const std::string& key) {
  // The result points into `alerts`, so the caller must keep that vector in a variable for as long
  // as it uses the pointer; a temporary would leave it dangling. A missing key gives null.
  for (const auto& a : alerts) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

TEST(RuleTexts, EveryRuleInEveryTone) {
  struct Case {
    const char* name;
    std::function<std::vector<Alert>(Harness&)> scenario;  // returns the alerts of the triggering event
    const char* key;
    const char* severity;
    const char* rule;
    const char* firm;
    const char* blunt;
    const char* brutal;
  } cases[] = {
      {"out of session", [](Harness& h) { return h.buy(1, 100, "08:15"); }, "out_of_session", "calm", "Out of session",
       "It's 8:15 AM — outside your session windows. Sit this one out.",
       "It's 8:15 AM. You don't trade now — that was your rule. What's the plan here?",
       "It's 8:15 AM. This isn't your session and you know it. You're not hunting an edge, you're killing time with "
       "real money."},
      {"revenge",
       [](Harness& h) {
         // The loss closes at 10:01 and the new entry follows 42.7 seconds later; the text cuts
         // the fraction off and says 42s.
         h.buy(1, 100, "10:00");
         h.sell(1, 99, "10:01");
         return h.buy(1, 100, "10:01:42.7");
       },
       "revenge@0", "urgent", "Revenge trade",
       "New NQU6 42s after a loss — inside your revenge window. Make sure this is a setup.",
       "You bought NQU6 back 42s after a loss. That's not a setup — that's you trying to get even. Don't.",
       "42s after a loss and you're straight back into NQU6. Be honest — you didn't analyse a fucking thing, you just "
       "wanted the feeling to stop."},
      {"cooldown violation",
       [](Harness& h) {
         // With one loss allowed, the exit at 10:01 starts a cooldown until 10:16. At 10:06:30
         // there are 9.5 minutes left, which the text rounds up to 10.
         h.cfg.rules.max_consecutive_losses = 1;
         h.buy(1, 100, "10:00");
         h.sell(1, 99, "10:01");
         return h.buy(1, 100, "10:06:30");
       },
       "cooldown_violation@0", "critical", "Cooldown violation",
       "You entered NQU6 during your cooldown (10 min left). Step back out.",
       "You're in cooldown for 10 more minutes and you opened NQU6 anyway. This is exactly the trade you promised "
       "yourself you wouldn't take.",
       "In cooldown and you opened NQU6 anyway. You made ONE rule for this exact moment and folded with 10 minutes "
       "left. What is the fucking point of a rule you won't keep? Close it."},
      {"overtrading",
       [](Harness& h) {
         // Both round trips close at their entry price, so no loss, cooldown or revenge window is
         // involved and only the count of entries matters. The third entry is the first one past
         // the limit of 2.
         h.cfg.rules.max_trades_per_day = 2;
         for (const char* at : {"10:00", "10:10"}) {
           h.buy(1, 100, at);
           h.sell(1, 100, at);
         }
         return h.buy(1, 100, "10:20");
       },
       "overtrading@0", "urgent", "Overtrading", "That's 3 trades — past your 2 limit. Call it a day.",
       "That's 3 trades. You said 2 was the limit. You're done for the day. Close the platform.",
       "3 trades. Your limit was 2. You stopped trading a while ago — this is gambling with extra steps. Close the "
       "platform."},
      {"cooldown start",
       [](Harness& h) {
         // The second entry comes 4 minutes after the first loss, outside the revenge window. The
         // second loss at 10:06 starts 15 minutes of cooldown, hence 10:21 in the text.
         h.cfg.rules.max_consecutive_losses = 2;
         h.buy(1, 100, "10:00");
         h.sell(1, 99, "10:01");
         h.buy(1, 100, "10:05");
         return h.sell(1, 99, "10:06");
       },
       "cooldown_start@0", "urgent", "Cooldown", "2 losses in a row. Cooldown until 10:21 AM — step away.",
       "2 losses in a row. Hands off the keyboard until 10:21 AM. The next trade isn't the one that fixes it.",
       "2 in a row. Hands OFF until 10:21 AM. You are not \"due\". That is not how any of this works."},
      {"daily loss 70 from fills",
       [](Harness& h) {
         // No cash report is sent here: the loss is worked out from the fills, 35 points on one NQ
         // contract at $20 a point, or $700.
         h.buy(1, 100, "10:00");
         return h.sell(1, 65, "10:01");
       },
       "daily_loss:70@0", "calm", "Daily loss limit", "Down $700 — 70% of your loss budget used. Tighten up.",
       "Down $700 — 70% of your budget gone. Tighten up now, or walk while you still can.",
       "70% of your budget torched and the day isn't half done. This is exactly how the disaster days start."},
      {"daily loss 90", [](Harness& h) { return h.cash(-950, "10:00"); }, "daily_loss:90@0", "urgent",
       "Daily loss limit", "Down $950 — 95% of your limit. One more loss ends the day.",
       "Down $950 — 95% of your limit. One more red trade and the day is gone. Is the next trade worth that?",
       "$950 down, 95% gone. One more red one and the day's fucked. Don't do anything stupid with what's left."},
      {"daily loss 100", [](Harness& h) { return h.cash(-1000.5, "10:00"); }, "daily_loss:100@0", "critical",
       "Daily loss limit", "Down $1000 — daily loss limit reached. Shut it down for today.",
       "Down $1000. That's your limit — the one you set. Shut it down. Today is over. There's nothing left to prove.",
       "Down $1000. That's the number YOU picked. Every trade from here is you burning money to feel busy. Shut. It. "
       "Down."},
      {"budget fit",
       [](Harness& h) {
         // The loss leaves $60. Two ES contracts move $100 a point, so 0.6 points use it up, less
         // than the 0.1 % of price (0.9 points at 900) below which the rule speaks. The cash
         // report must come first, since the position is checked against what is left at that
         // moment.
         h.cash(-940, "10:00");
         return h.position(ES, -2, 900, "10:01");
       },
       "budget_fit:4014@0", "urgent", "Budget",
       "You're -2 ESU6 with $60 of today's budget left — a 0.6-point move against you uses all of it.",
       "-2 ESU6 and $60 left in the day. That's 0.6 points before you're done. Size down or accept the day could end "
       "here.",
       "-2 ESU6, $60 left. 0.6 points and your day is over. That's not a position, that's a coin flip for the whole "
       "session."},
      {"oversize", [](Harness& h) { return h.position(NQ, 7, 100, "10:00"); }, "oversize:4012@0", "urgent", "Oversize",
       "You're +7 NQU6 — over your 5 max. Trim back to size.",
       "You're +7 NQU6. Your max is 5. Sizing up to win it back isn't conviction — it's tilt. Trim it now.",
       "+7 NQU6, max is 5. Sizing up after losing is the single dumbest move in trading and you're making it right "
       "now. Trim it. NOW."},
      {"weekly loss 70",
       [](Harness& h) {
         // -1400 is 70 % of 2000 and at the same time past the daily limit of 1000, so this event
         // also brings a daily alert. The lookup by key below allows for that.
         h.cfg.rules.weekly_loss_limit = 2000;
         return h.cash(-1400, "10:00");
       },
       "weekly_loss:70@0", "calm", "Weekly loss limit",
       "Down $1400 this week — 70% of your weekly limit used. Trade smaller.",
       "Down $1400 this week — 70% of your weekly budget gone. Slow down before the week goes with it.",
       "70% of your weekly budget burned. Keep this up and the week's finished before Friday."},
      {"weekly loss 90",
       [](Harness& h) {
         h.cfg.rules.weekly_loss_limit = 1000;
         // Daily limit off: the same -950 would otherwise raise a daily alert as well.
         h.cfg.rules.daily_loss_limit = 0;
         return h.cash(-950, "10:00");
       },
       "weekly_loss:90@0", "urgent", "Weekly loss limit",
       "Down $950 this week — 95% of your weekly limit. One bad day ends the week.",
       "Down $950 this week — 95% of your weekly limit. One more bad trade and the week is gone. Is it worth it?",
       "$950 down on the week, 95% gone. One more stupid trade and you've torched the whole week."},
      {"weekly loss 100",
       [](Harness& h) {
         // 800 is exactly the weekly limit, and reaching it is enough for the last level.
         h.cfg.rules.weekly_loss_limit = 800;
         return h.cash(-800, "10:00");
       },
       "weekly_loss:100@0", "critical", "Weekly loss limit",
       "Down $800 this week — weekly loss limit reached. No more trading until Monday.",
       "Down $800 this week. That's your weekly limit. The week is over — come back Monday.",
       "Down $800 this week. That's YOUR weekly number. The week is done. Close it and don't touch it till Monday."},
      {"profit target",
       [](Harness& h) {
         // The target is 600, but the text reports the amount actually made, 612.4 written without
         // its cents.
         h.cfg.rules.daily_profit_target = 600;
         return h.cash(612.4, "10:00");
       },
       "profit_target@0", "calm", "Profit target", "Target hit: +$612. Good day — protect it.",
       "Target hit: +$612. The best trade now is no trade.",
       "Target hit: +$612. Walk away. Handing this back would be the dumbest thing you do all week."},
      {"give-back",
       [](Harness& h) {
         h.cfg.rules.daily_profit_target = 600;
         // The target must have been hit before anything can be given back. Half of 600 is 300, so
         // the drop to 280 in the next report is past the mark.
         h.cash(650, "10:00");
         return h.cash(280, "10:30");
       },
       "profit_giveback@0", "urgent", "Give-back",
       "You hit $600 and you're back to +$280 — more than 50% of the target given back. Stop here.",
       "You hit $600 and now you're at +$280. That's more than 50% handed back. Stop trading and keep the rest.",
       "You had $600 and you're down to +$280. You're paying the market to take your good day back. Stop. Now."},
      {"max loss per trade",
       [](Harness& h) {
         // 21 points lost at $20 each make $420, above the 250 allowed for one trade. The rule
         // judges the closed trip, so the alert comes with the exit.
         h.cfg.rules.max_loss_per_trade = 250;
         h.buy(1, 100, "10:00");
         return h.sell(1, 79, "10:01");
       },
       "trade_loss@0", "urgent", "Max loss per trade",
       "That NQU6 trade lost $420 — over your $250 max per trade. Keep your stops where you planned them.",
       "That trade cost $420 — your max per trade is $250.",
       "$420 on one trade. Your max was $250. You moved your stop or never had one — either way, that's on you."},
  };
  struct Tone {
    const char* tone;
    // The fourth entry is a tone with no texts of its own: it must fall back to the blunt ones.
    const char* Case::*text;
  } tones[] = {{"firm", &Case::firm}, {"blunt", &Case::blunt}, {"brutal", &Case::brutal}, {"gentle", &Case::blunt}};
  for (const auto& c : cases) {
    for (const auto& t : tones) {
      SCOPED_TRACE(::testing::Message() << c.name << " / " << t.tone);
      Harness h;
      h.cfg.tone = t.tone;
      const auto alerts = c.scenario(h);
      // Looks for one key instead of comparing the whole list, because some scenarios set off
      // further rules on the same event.
      const Alert* a = find_key(alerts, c.key);
      // Stops this test when the alert is absent, before the pointer is used, and prints what did
      // fire.
      ASSERT_NE(a, nullptr) << "alerts: " << ::testing::PrintToString(keys(alerts));
      EXPECT_EQ(a->severity, c.severity);
      EXPECT_EQ(a->rule, c.rule);
      EXPECT_EQ(a->message, c.*t.text);
      EXPECT_EQ(a->voice, a->message);
    }
  }
}

TEST(DailyLoss, LevelsFireOncePerDayHighestFirst) {
  struct Case {
    const char* name;
    double limit;
    std::vector<double> realized;                 // successive cash reports
    // Needs one entry for each value in `realized`, as both are read with the same index. An empty
    // entry asserts that the report stays silent.
    std::vector<std::vector<std::string>> fired;  // keys after each report
  } cases[] = {
      {"-100 straight to -950, then -1000", 1000, {-100, -950, -1000}, {{}, {"daily_loss:90@0"}, {"daily_loss:100@0"}}},
      {"exactly 70 %", 1000, {-700}, {{"daily_loss:70@0"}}},
      {"just under 70 %", 1000, {-699.99}, {{}}},
      {"one jump past all levels", 300, {-450}, {{"daily_loss:100@0"}}},
      {"a shrinking loss does not re-arm", 1000, {-750, -500, -760}, {{"daily_loss:70@0"}, {}, {}}},
      {"each level once", 1000, {-700, -710, -900, -905, -1000, -1200},
       {{"daily_loss:70@0"}, {}, {"daily_loss:90@0"}, {}, {"daily_loss:100@0"}, {}}},
      {"no limit, no alerts", 0, {-5000}, {{}}},
      {"winning day", 1000, {250}, {{}}},
      // Loss shares no integer holds (a damaged cash report) still make the call, without overflow.
      {"a loss of 1e300", 1000, {-1e300}, {{"daily_loss:100@0"}}},
      {"a tiny limit", 1e-300, {-5}, {{"daily_loss:100@0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Harness lasts for all reports of a case, because the levels already announced are what
    // is being tested. At -950 the 90 level fires and 70 is passed over; -750, -500, -760 gives a
    // single 70, since a recovery does not arm it again.
    Harness h;
    h.cfg.rules.daily_loss_limit = c.limit;
    for (std::size_t i = 0; i < c.realized.size(); ++i) {
      // The index becomes the last digit of the seconds, which keeps the reports in time order for
      // up to ten of them.
      EXPECT_EQ(keys(h.cash(c.realized[i], "10:00:0" + std::to_string(i))), c.fired[i]) << "report " << i;
    }
  }
}

TEST(DailyLoss, DollarsRoundHalfToEvenAndPercentIsCut) {
  struct Case {
    const char* name;
    double realized;
    // Dollars and percent are shortened differently. -999.99 is written as $1000 but is 99.999 %
    // of the limit, cut to 99, so the text is still that of the 90 level. Rounding the percentage
    // instead would announce a limit that has not been reached.
    const char* message;
  } cases[] = {
      {"tie rounds down to even", -948.5, "Down $948 — 94% of your limit. One more loss ends the day."},
      {"tie rounds up to even", -949.5, "Down $950 — 94% of your limit. One more loss ends the day."},
      {"above the tie", -948.51, "Down $949 — 94% of your limit. One more loss ends the day."},
      {"percent fraction dropped", -999.99, "Down $1000 — 99% of your limit. One more loss ends the day."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto alerts = h.cash(c.realized, "10:00");
    // Checked before alerts[0] is read, and it also shows that the report raised no second alert.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, c.message);
  }
}

TEST(BudgetFit, PointsAndDollarsAreWrittenShort) {
  // ES at 5000 with one contract: the threshold is 5 points, each point $50.
  struct Case {
    const char* name;
    double realized;
    const char* left;
    // Points are the unrounded dollars left divided by 50. With -987.5 there are 12.5 left, shown
    // as 12, and 0.25 points, shown as 0.2; both ties go to the even digit. With -998 the 0.04
    // points round to 0.0 and lose the decimal.
    const char* pts;
  } cases[] = {
      {"0.8 points", -960, "40", "0.8"},       {"0.04 points shows 0", -998, "2", "0"},
      {"whole points lose the .0", -800, "200", "4"}, {"half points stay", -875, "125", "2.5"},
      {"ties go to even", -987.5, "12", "0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The cash report may raise its own daily loss alert, which is dropped here; the list checked
    // below comes from the position alone.
    h.cash(c.realized, "10:00");
    const auto alerts = h.position(ES, 1, 5000, "10:01");
    ASSERT_THAT(keys(alerts), ElementsAre("budget_fit:4014@0"));
    EXPECT_EQ(alerts[0].message, fmt::format("You're +1 ESU6 with ${} of today's budget left — a {}-point move against "
                                             "you uses all of it.",
                                             c.left, c.pts));
  }
}

TEST(BudgetFit, LatchReArmsOnlyWhenThereIsRoomAgain) {
  struct Case {
    const char* name;
    double limit;
    std::vector<long long> nets;  // successive ES positions at 900 with $60 left
    // At price 900 the threshold is 0.9 points. Two contracts leave 60 / 100 = 0.6 and fire; one
    // leaves 60 / 50 = 1.2, which is room enough to re-arm. Flat has no distance to measure, so
    // the latch stays set and the next -2 is silent.
    std::vector<bool> fired;
  } cases[] = {
      {"repeat stays quiet, more room re-arms", 1000, {-2, -2, -1, -2}, {true, false, false, true}},
      {"flat leaves the latch alone", 1000, {-2, 0, -2}, {true, false, false}},
      {"no limit never fires", 0, {-2, -20}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.cfg.rules.daily_loss_limit = c.limit;
    h.cash(-940, "10:00");
    for (std::size_t i = 0; i < c.nets.size(); ++i) {
      const auto alerts = h.position(ES, c.nets[i], 900, "10:01");
      // Other rules may react to the same position, so just the budget key decides.
      EXPECT_EQ(find_key(alerts, "budget_fit:4014@0") != nullptr, c.fired[i]) << "position " << i;
    }
  }
}

TEST(BudgetFit, WinningDayDoesNotEnlargeTheBudget) {
  Harness h;
  h.cash(5000, "10:00");
  // $1000 left whatever was won: 1000 / (4 * 20) = 12.5 points, under 0.1 % of 18000 (18).
  const auto alerts = h.position(NQ, 4, 18000, "10:01");
  ASSERT_THAT(keys(alerts), ElementsAre("budget_fit:4012@0"));
  // If the winnings were added, $6000 over $80 a point would be 75 points, far beyond the 18, and
  // there would be no alert at all.
  EXPECT_NE(alerts[0].message.find("$1000 of today's budget"), std::string::npos);
}

// The sign does not matter, and the maximum itself is allowed: -7 fires, -6 is still the same
// breach, -5 is back within 5 and re-arms, so the next -6 fires again.
TEST(Oversize, FiresOnceUntilBackWithinTheMax) {
  struct Case {
    const char* name;
    std::vector<long long> nets;
    std::vector<bool> fired;
  } cases[] = {
      {"broker positions -7 -6 -5 -6", {-7, -6, -5, -6}, {true, false, false, true}},
      {"exactly the max is fine", {5, -5}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (std::size_t i = 0; i < c.nets.size(); ++i) {
      // An empty list can stand for "not oversize" because the budget rule stays out of it: $1000
      // over 7 contracts at $20 is about 7 points, far above 0.1 % of 100.
      EXPECT_EQ(!h.position(NQ, c.nets[i], 100, "10:00").empty(), c.fired[i]) << "position " << i;
    }
  }
}

TEST(Oversize, FillsAndPositionsShareTheLatch) {
  Harness h;
  // The fill sets the latch, so the broker's report of the same 6 contracts must not announce it
  // twice. Selling 2 leaves 4 and clears it, and the reported 7 fires again.
  EXPECT_THAT(keys(h.buy(6, 100, "10:00")), ElementsAre("oversize:4012@0"));
  EXPECT_THAT(h.position(NQ, 6, 100, "10:00"), IsEmpty());
  EXPECT_THAT(h.sell(2, 100, "10:01"), IsEmpty());  // back to 4 re-arms
  EXPECT_THAT(keys(h.position(NQ, 7, 100, "10:02")), ElementsAre("oversize:4012@0"));
}

// The losing exit is at 10:01 and the window is 3 minutes with its end included, so 10:04:00 still
// counts. Fractions of a second are compared too: 10:04:00.5 is already outside.
TEST(EntryChecks, RevengeWindowBoundaries) {
  struct Case {
    const char* name;
    const char* entry;
    bool revenge;
  } cases[] = {
      {"exactly the window", "10:04:00", true},
      {"half a second past", "10:04:00.5", false},
      {"one second past", "10:04:01", false},
      {"same instant as the exit", "10:01:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.buy(1, 100, "10:00");
    h.sell(1, 99, "10:01");
    const auto alerts = h.buy(1, 100, c.entry);
    EXPECT_EQ(find_key(alerts, "revenge@0") != nullptr, c.revenge);
  }
}

TEST(EntryChecks, CooldownMinutesAndEnd) {
  struct Case {
    const char* name;
    const char* entry;
    // Minutes left as the text should show them, rounded up; empty when no violation is expected.
    // The cooldown runs from 10:01 to 10:16 with the end excluded, so one microsecond before it
    // still reads 1 rather than 0.
    std::optional<std::string> mins;
  } cases[] = {
      {"5m30s in", "10:06:30", "10"},
      {"one microsecond before the end", "10:15:59.999999", "1"},
      {"exactly at the end", "10:16:00", std::nullopt},
      {"right after the start", "10:04:00.5", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.cfg.rules.max_consecutive_losses = 1;
    h.buy(1, 100, "10:00");
    h.sell(1, 99, "10:01");
    const auto alerts = h.buy(1, 100, c.entry);
    const Alert* a = find_key(alerts, "cooldown_violation@0");
    ASSERT_EQ(a != nullptr, c.mins.has_value());
    // The case without a violation has no alert to read, and the assertion above has already
    // confirmed that this is expected.
    if (a) {
      EXPECT_EQ(a->message, "You entered NQU6 during your cooldown (" + *c.mins + " min left). Step back out.");
    }
  }
}

// Eleven round trips two minutes apart, all closed at the entry price so that no loss rule joins
// in. The first nine are within the default limit; the tenth and eleventh are each announced.
TEST(EntryChecks, OvertradingCountsEntriesNotFills) {
  Harness h;
  std::vector<std::vector<std::string>> fired;
  for (int i = 0; i < 11; ++i) {
    const std::string at = fmt::format("10:{:02}", 10 + 2 * i);
    fired.push_back(keys(h.buy(1, 100, at)));
    if (i == 9) {
      EXPECT_THAT(h.buy(1, 100, at), IsEmpty()) << "scaling in is no new trade";
    }
    // In the tenth round two contracts are held after scaling in, so 2 must be sold. Selling 1
    // would leave a position open, and the next buy would no longer count as an entry.
    h.fill("Sell", i == 9 ? 2 : 1, 100, ny(at));
  }
  for (int i = 0; i < 9; ++i) EXPECT_THAT(fired[i], IsEmpty()) << "entry " << i + 1;
  EXPECT_THAT(fired[9], ElementsAre("overtrading@0"));
  EXPECT_THAT(fired[10], ElementsAre("overtrading@0"));
  EXPECT_EQ(h.state().trades_today, 11);
  // Holds the trade count at the latest alert, so it moves on with the eleventh entry.
  EXPECT_EQ(h.state().overtrade_alerted_at, 11);
}

TEST(ExitChecks, StreaksCooldownsAndBreakeven) {
  Harness h;
  h.cfg.rules.max_consecutive_losses = 2;
  // Returns the keys of the exit; whatever the entry raised is thrown away. An entry made during a
  // cooldown would therefore go unnoticed here.
  auto trip = [&](double exit_price, const std::string& in, const std::string& out) {
    h.buy(1, 100, in);
    return keys(h.sell(1, exit_price, out));
  };
  EXPECT_THAT(trip(99, "10:00", "10:01"), IsEmpty());
  EXPECT_THAT(trip(100, "10:10", "10:11"), IsEmpty());  // breakeven ends the streak
  EXPECT_EQ(h.state().consecutive_losses, 0);
  EXPECT_THAT(trip(99, "10:20", "10:21"), IsEmpty());
  // The second loss in a row since the breakeven trip, so the limit of 2 is met and the cooldown
  // runs 15 minutes from 10:31.
  EXPECT_THAT(trip(99, "10:30", "10:31"), ElementsAre("cooldown_start@0"));
  EXPECT_EQ(h.state().cooldown_until, ny("10:46"));
  // A further loss while the streak holds restarts the cooldown from that exit.
  h.buy(1, 100, "10:50");
  EXPECT_THAT(keys(h.sell(1, 99, "10:51")), ElementsAre("cooldown_start@0"));
  EXPECT_EQ(h.state().cooldown_until, ny("11:06"));
  EXPECT_EQ(h.state().consecutive_losses, 3);
  // A win resets the streak but leaves the running cooldown alone.
  h.buy(1, 100, "10:55");
  h.sell(1, 101, "10:56");
  EXPECT_EQ(h.state().consecutive_losses, 0);
  EXPECT_EQ(h.state().cooldown_until, ny("11:06"));
}

TEST(ExitChecks, FlipRunsEntryChecksBeforeCountingTheLoss) {
  Harness h;
  h.cfg.rules.max_consecutive_losses = 1;
  h.buy(1, 100, "10:00");
  // Sell 2 at 60: opens a short (no revenge, no cooldown yet), ends a -800 trip, 80 % of the limit.
  EXPECT_THAT(keys(h.sell(2, 60, "10:01")), ElementsAre("cooldown_start@0", "daily_loss:70@0"));
  // The flip is a close and an entry in one fill: the short that it leaves counts as the second
  // trade and sets the entry time.
  EXPECT_EQ(h.state().trades_today, 2);
  EXPECT_EQ(h.state().books.at(NQ).net, -1);
  EXPECT_EQ(h.state().last_entry_ts, ny("10:01"));
  // The next entry sees both the cooldown and the losing exit.
  h.fill("Buy", 1, 60, ny("10:02"));
  EXPECT_THAT(keys(h.sell(1, 60, "10:03")), ElementsAre("revenge@0", "cooldown_violation@0"));
}

// Windows include their opening minute and exclude their close: 15:59:59 is in, 16:00 is out. A
// time that would be fine on a weekday is out on Saturday.
TEST(SessionWindows, EntryInsideAWindowIsInSession) {
  struct Case {
    const char* name;
    const char* day;
    const char* at;
    bool in_session;
  } cases[] = {
      {"opening minute", "2026-06-01", "09:30", true},
      {"last second", "2026-06-05", "15:59:59", true},
      {"the close", "2026-06-01", "16:00", false},
      {"saturday", "2026-06-06", "11:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto alerts = h.fill("Buy", 1, 100, ny(c.at, c.day));
    // The alert's absence is what means "in session", hence the comparison with nullptr the other
    // way round. The flag in the state has to agree with it.
    EXPECT_EQ(find_key(alerts, "out_of_session") == nullptr, c.in_session);
    EXPECT_EQ(h.state().in_session, c.in_session);
  }
}

TEST(SessionWindows, NoWindowsMeansEveryEntryIsOutOfSession) {
  Harness h;
  h.cfg.session_windows.clear();
  // This key carries no "@0", unlike the other rules' keys in these tests.
  EXPECT_THAT(keys(h.buy(1, 100, "11:00")), ElementsAre("out_of_session"));
  // The position is already open, so the second buy adds to it and the session check does not run.
  EXPECT_THAT(h.buy(1, 100, "11:01"), IsEmpty()) << "scaling in is no entry";
}

}  // namespace
}  // namespace halvora
