/*
 * Supplies the wording for alerts and holds no logic: each constant keeps three versions of one
 * message. The checks in rules.cpp hand a constant to Engine::toned, which yields one version, and
 * format it through fmt::runtime with fmt::arg values. The names in braces are therefore a
 * contract between text and caller that the compiler does not check. A placeholder without a
 * matching argument throws fmt::format_error when the alert is built, while an argument that a
 * version leaves out is ignored.
 */
#pragma once
// The call-out sentences of every rule in the three tones. Placeholders are fmt named arguments.

#include <string_view>

namespace halvora::texts {

// The tables fill this aggregate by position, so each must list its sentences in this member
// order; a swap still compiles and sends the wrong tone. The members are views on string literals,
// which live as long as the program, so copying a Toned or returning one of its views leaves
// nothing dangling.
struct Toned {
  std::string_view firm;
  std::string_view blunt;
  std::string_view brutal;
};

// {local} is the time of the fill itself, formatted by fmt_time in the configured zone, not the
// moment the alert is built.
inline constexpr Toned OUT_OF_SESSION{
    "It's {local} — outside your session windows. Sit this one out.",
    "It's {local}. You don't trade now — that was your rule. What's the plan here?",
    "It's {local}. This isn't your session and you know it. You're not hunting an edge, you're killing time "
    "with real money."};

// {gap} arrives as a bare count of whole seconds, cut rather than rounded, so 12.9 seconds reads
// "12s". The unit belongs to the text.
inline constexpr Toned REVENGE{
    "New {sym} {gap}s after a loss — inside your revenge window. Make sure this is a setup.",
    "You bought {sym} back {gap}s after a loss. That's not a setup — that's you trying to get even. Don't.",
    "{gap}s after a loss and you're straight back into {sym}. Be honest — you didn't analyse a fucking thing, "
    "you just wanted the feeling to stop."};

// {mins} counts a started minute as a full one: with 4 minutes 30 seconds left it is 5, and in the
// last seconds it is 1, so the text does not claim zero minutes during a cooldown.
inline constexpr Toned COOLDOWN_VIOLATION{
    "You entered {sym} during your cooldown ({mins} min left). Step back out.",
    "You're in cooldown for {mins} more minutes and you opened {sym} anyway. This is exactly the trade you "
    "promised yourself you wouldn't take.",
    "In cooldown and you opened {sym} anyway. You made ONE rule for this exact moment and folded with {mins} "
    "minutes left. What is the fucking point of a rule you won't keep? Close it."};

// {n} includes the entry that raised the alert and {max} is the last allowed count, so with a
// limit of 5 the first message says 6 trades.
inline constexpr Toned OVERTRADING{
    "That's {n} trades — past your {max} limit. Call it a day.",
    "That's {n} trades. You said {max} was the limit. You're done for the day. Close the platform.",
    "{n} trades. Your limit was {max}. You stopped trading a while ago — this is gambling with extra steps. "
    "Close the platform."};

// {losses} is the current streak, which can be higher than the configured maximum when losses go
// on. {until} is a clock time already formatted in the configured zone, not a duration.
inline constexpr Toned COOLDOWN_START{
    "{losses} losses in a row. Cooldown until {until} — step away.",
    "{losses} losses in a row. Hands off the keyboard until {until}. The next trade isn't the one that fixes it.",
    "{losses} in a row. Hands OFF until {until}. You are not \"due\". That is not how any of this works."};

// The amount comes in as a positive number of whole dollars, because "Down" already carries the
// sign. None of the three versions prints {pct}; the shared formatting code passes it all the
// same.
inline constexpr Toned DAILY_LOSS_100{
    "Down ${lost} — daily loss limit reached. Shut it down for today.",
    "Down ${lost}. That's your limit — the one you set. Shut it down. Today is over. There's nothing left to "
    "prove.",
    "Down ${lost}. That's the number YOU picked. Every trade from here is you burning money to feel busy. "
    "Shut. It. Down."};

// {pct} is the share really used, not the level that fired: a loss of $930 against a limit of
// $1000 prints 93, not 90.
inline constexpr Toned DAILY_LOSS_90{
    "Down ${lost} — {pct}% of your limit. One more loss ends the day.",
    "Down ${lost} — {pct}% of your limit. One more red trade and the day is gone. Is the next trade worth that?",
    "${lost} down, {pct}% gone. One more red one and the day's fucked. Don't do anything stupid with what's "
    "left."};

// Serves the stretch from 70 up to, but not including, 90 percent, so the wording has to fit a
// figure such as 85 as well as 70.
inline constexpr Toned DAILY_LOSS_70{
    "Down ${lost} — {pct}% of your loss budget used. Tighten up.",
    "Down ${lost} — {pct}% of your budget gone. Tighten up now, or walk while you still can.",
    "{pct}% of your budget torched and the day isn't half done. This is exactly how the disaster days start."};

// {pos} is the net position with its sign, such as +2 or -2. {left} is the daily limit less the
// day's losses, and {pts} has at most one decimal, with a trailing ".0" removed.
inline constexpr Toned BUDGET_FIT{
    "You're {pos} {sym} with ${left} of today's budget left — a {pts}-point move against you uses all of it.",
    "{pos} {sym} and ${left} left in the day. That's {pts} points before you're done. Size down or accept the "
    "day could end here.",
    "{pos} {sym}, ${left} left. {pts} points and your day is over. That's not a position, that's a coin flip "
    "for the whole session."};

// {pos} keeps its sign but {maxc} is a plain size, since the limit applies to both directions: a
// short of four against a limit of three prints -4 and 3.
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

// Both figures are for the week, so $1840 lost against a weekly limit of $2000 prints 92, whatever
// the daily limit is.
inline constexpr Toned WEEKLY_LOSS_90{
    "Down ${lost} this week — {pct}% of your weekly limit. One bad day ends the week.",
    "Down ${lost} this week — {pct}% of your weekly limit. One more bad trade and the week is gone. Is it worth "
    "it?",
    "${lost} down on the week, {pct}% gone. One more stupid trade and you've torched the whole week."};

// check_weekly_loss uses this as its last branch, so a new level that is neither 90 nor 100 would
// get this wording until it has its own.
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

// Open loss: {open} the open loss, {sym} the open contracts, {pct} the share of the daily limit that
// closing now would leave used, {left} the dollars of the limit then left.
inline constexpr Toned OPEN_LOSS_70{
    "Open loss −${open} on {sym}. Closing here puts you at {pct} % of your daily limit. Keep your stop where "
    "you planned it.",
    "Open loss −${open} on {sym}. If you close here you're at {pct} % of your daily limit. Your stop decides "
    "the day.",
    "−${open} open on {sym}. Close here and {pct} % of your day is gone. Your stop had better be where you "
    "said it was."};

// The minus sign stands in the text, so {open} has to be a positive amount or two signs would
// show. Of the three open-loss tables, this is the one whose versions print {left}.
inline constexpr Toned OPEN_LOSS_90{
    "Open loss −${open} on {sym}. Closing here puts you at {pct} % of your daily limit, ${left} left. "
    "Respect your stop.",
    "Open loss −${open} on {sym}. If you close here you're at {pct} % of your daily limit with ${left} left. "
    "Don't move that stop.",
    "−${open} open on {sym}. {pct} % of your day rides on this one trade, ${left} left. Move that stop and "
    "the day is fucked."};

// Speaks of a limit already passed, so no version mentions dollars left; {pct} is here the measure
// of how far the loss goes.
inline constexpr Toned OPEN_LOSS_100{
    "Open loss −${open} on {sym}. Closing here puts you past your daily limit ({pct} %). Get flat.",
    "Open loss −${open} on {sym}. If you close here you're at {pct} % — past your daily limit. This "
    "trade is the day. Get flat.",
    "−${open} open on {sym}. {pct} % of your limit. The day is already over — holding this is praying, "
    "not trading. Get flat NOW."};

// The broker's daily loss auto-liquidation: {auto} its amount, {now} the day's realized plus open
// loss, {away} the dollars left before the broker closes the account out.
inline constexpr Toned BROKER_DAILY{
    "The broker liquidates at −${auto} today. Realized plus open you're at −${now}: ${away} away.",
    "You're ${away} from the broker's auto-liquidation (−${auto} today, realized plus open). It won't "
    "warn you — it will close you out.",
    "${away} from the broker flattening you (−${auto} today). Keep going and they end your day for you."};

// The broker's trailing drawdown: {netliq} the net liquidation value, {floor} the threshold it must stay
// above, {away} the dollars between them.
inline constexpr Toned BROKER_TRAILING{
    "Net liquidation ${netliq} is ${away} above the broker's trailing drawdown at ${floor}.",
    "You're ${away} above the broker's trailing drawdown (${floor}). Touch it and the account is gone.",
    "${away} from the trailing drawdown at ${floor}. Hit that and the account is dead — not the day, the "
    "account."};

}  // namespace halvora::texts
