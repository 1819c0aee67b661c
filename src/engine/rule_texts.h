#pragma once
// The call-out sentences of every rule in the three tones. Placeholders are fmt named arguments.

#include <string_view>

namespace halvora::texts {

struct Toned {
  std::string_view firm;
  std::string_view blunt;
  std::string_view brutal;
};

inline constexpr Toned OUT_OF_SESSION{
    "It's {local} — outside your session windows. Sit this one out.",
    "It's {local}. You don't trade now — that was your rule. What's the plan here?",
    "It's {local}. This isn't your session and you know it. You're not hunting an edge, you're killing time "
    "with real money."};

inline constexpr Toned REVENGE{
    "New {sym} {gap}s after a loss — inside your revenge window. Make sure this is a setup.",
    "You bought {sym} back {gap}s after a loss. That's not a setup — that's you trying to get even. Don't.",
    "{gap}s after a loss and you're straight back into {sym}. Be honest — you didn't analyse a fucking thing, "
    "you just wanted the feeling to stop."};

inline constexpr Toned COOLDOWN_VIOLATION{
    "You entered {sym} during your cooldown ({mins} min left). Step back out.",
    "You're in cooldown for {mins} more minutes and you opened {sym} anyway. This is exactly the trade you "
    "promised yourself you wouldn't take.",
    "In cooldown and you opened {sym} anyway. You made ONE rule for this exact moment and folded with {mins} "
    "minutes left. What is the fucking point of a rule you won't keep? Close it."};

inline constexpr Toned OVERTRADING{
    "That's {n} trades — past your {max} limit. Call it a day.",
    "That's {n} trades. You said {max} was the limit. You're done for the day. Close the platform.",
    "{n} trades. Your limit was {max}. You stopped trading a while ago — this is gambling with extra steps. "
    "Close the platform."};

inline constexpr Toned COOLDOWN_START{
    "{losses} losses in a row. Cooldown until {until} — step away.",
    "{losses} losses in a row. Hands off the keyboard until {until}. The next trade isn't the one that fixes it.",
    "{losses} in a row. Hands OFF until {until}. You are not \"due\". That is not how any of this works."};

inline constexpr Toned DAILY_LOSS_100{
    "Down ${lost} — daily loss limit reached. Shut it down for today.",
    "Down ${lost}. That's your limit — the one you set. Shut it down. Today is over. There's nothing left to "
    "prove.",
    "Down ${lost}. That's the number YOU picked. Every trade from here is you burning money to feel busy. "
    "Shut. It. Down."};

inline constexpr Toned DAILY_LOSS_90{
    "Down ${lost} — {pct}% of your limit. One more loss ends the day.",
    "Down ${lost} — {pct}% of your limit. One more red trade and the day is gone. Is the next trade worth that?",
    "${lost} down, {pct}% gone. One more red one and the day's fucked. Don't do anything stupid with what's "
    "left."};

inline constexpr Toned DAILY_LOSS_70{
    "Down ${lost} — {pct}% of your loss budget used. Tighten up.",
    "Down ${lost} — {pct}% of your budget gone. Tighten up now, or walk while you still can.",
    "{pct}% of your budget torched and the day isn't half done. This is exactly how the disaster days start."};

inline constexpr Toned BUDGET_FIT{
    "You're {pos} {sym} with ${left} of today's budget left — a {pts}-point move against you uses all of it.",
    "{pos} {sym} and ${left} left in the day. That's {pts} points before you're done. Size down or accept the "
    "day could end here.",
    "{pos} {sym}, ${left} left. {pts} points and your day is over. That's not a position, that's a coin flip "
    "for the whole session."};

inline constexpr Toned OVERSIZE{
    "You're {pos} {sym} — over your {maxc} max. Trim back to size.",
    "You're {pos} {sym}. Your max is {maxc}. Sizing up to win it back isn't conviction — it's tilt. Trim it now.",
    "{pos} {sym}, max is {maxc}. Sizing up after losing is the single dumbest move in trading and you're making "
    "it right now. Trim it. NOW."};

// Weekly loss levels: {lost} the week's loss, {pct} its share of the weekly limit.
inline constexpr Toned WEEKLY_LOSS_100{
    "Down ${lost} this week — weekly loss limit reached. No more trading until Monday.",
    "Down ${lost} this week. That's your weekly limit. The week is over — come back Monday.",
    "Down ${lost} this week. That's YOUR weekly number. The week is done. Close it and don't touch it till "
    "Monday."};

inline constexpr Toned WEEKLY_LOSS_90{
    "Down ${lost} this week — {pct}% of your weekly limit. One bad day ends the week.",
    "Down ${lost} this week — {pct}% of your weekly limit. One more bad trade and the week is gone. Is it worth "
    "it?",
    "${lost} down on the week, {pct}% gone. One more stupid trade and you've torched the whole week."};

inline constexpr Toned WEEKLY_LOSS_70{
    "Down ${lost} this week — {pct}% of your weekly limit used. Trade smaller.",
    "Down ${lost} this week — {pct}% of your weekly budget gone. Slow down before the week goes with it.",
    "{pct}% of your weekly budget burned. Keep this up and the week's finished before Friday."};

// Profit target: {made} the day's profit when it got there.
inline constexpr Toned PROFIT_TARGET{
    "Target hit: +${made}. Good day — protect it.",
    "Target hit: +${made}. The best trade now is no trade.",
    "Target hit: +${made}. Walk away. Handing this back would be the dumbest thing you do all week."};

// Give-back: {target} the target, {now} the day's P&L with its sign and "$", {pct} the allowed share.
inline constexpr Toned PROFIT_GIVEBACK{
    "You hit ${target} and you're back to {now} — more than {pct}% of the target given back. Stop here.",
    "You hit ${target} and now you're at {now}. That's more than {pct}% handed back. Stop trading and keep the "
    "rest.",
    "You had ${target} and you're down to {now}. You're paying the market to take your good day back. Stop. "
    "Now."};

// Max loss per trade: {lost} the round trip's loss, {max} the cap, {sym} the contract.
inline constexpr Toned TRADE_LOSS{
    "That {sym} trade lost ${lost} — over your ${max} max per trade. Keep your stops where you planned them.",
    "That trade cost ${lost} — your max per trade is ${max}.",
    "${lost} on one trade. Your max was ${max}. You moved your stop or never had one — either way, that's on "
    "you."};

}  // namespace halvora::texts
