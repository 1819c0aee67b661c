/*
 * Builds the JSON picture of one account's moment that the coach sends to the model: time and
 * session, profit and loss against the limits, counters, earlier days, recent fills and the alerts
 * just raised. coach_context() gathers it from the engine, the state and the optional history
 * without changing them, and the helpers format or round single parts. The result holds its own
 * values, so it can wait in a queue while the engine moves on.
 */
#include "coach/coach_context.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/clock.h"

namespace halvora {
namespace {

// "Tue 9:42 AM" / "Tue 09:42": the weekday and clock time of the instant in the zone.
std::string local_time_text(Instant t, const TimeZone& zone) {
  const auto local = zone.to_local(t);
  const auto days = std::chrono::floor<std::chrono::days>(local.time_since_epoch()).count();
  // The day count comes from local time, so a late evening west of UTC keeps its own weekday even
  // when UTC is already on the next day.
  const date::weekday wd{date::sys_days{date::days{days}}};
  // c_encoding counts from Sunday; DAY_NAMES from Monday.
  const unsigned monday_based = (wd.c_encoding() + 6) % 7;
  // Monday encodes as 1 and gives index 0; Sunday encodes as 0 and gives 6. Adding 6 instead of
  // subtracting 1 keeps the unsigned value from wrapping on Sunday.
  return fmt::format("{} {}", DAY_NAMES[monday_based], fmt_time(t, zone));
}

// The zero padding matters to recent_sessions(), which compares dates as text: "03-09" sorts
// before "03-10", while "3-9" would sort after "3-10".
std::string iso_date(const date::year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

ojson fill_json(const Fill& f, const Engine& engine, const TimeZone& zone) {
  return {{"time", fmt_time(f.ts, zone)},
          {"action", f.action},
          {"qty", f.qty},
          {"symbol", engine.symbol(f.contract_id)},
          {"price", f.price}};
}

}  // namespace

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Infinity and NaN give
// 0; a finite value must fit the return type.
long long round_half_even(double x) {
  if (!std::isfinite(x)) return 0;
  const double floor = std::floor(x);
  const double diff = x - floor;
  double r = floor;
  // fmod() keeps the sign, so an odd negative floor such as -3 gives -1; comparing with zero
  // covers both signs.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(floor, 2.0) != 0.0)) r = floor + 1;
  return static_cast<long long>(r);
}

// 0.25 is an exact tie and gives 0.2; 0.35 is stored slightly below its written value and gives
// 0.3.
double round_one_decimal(double x) {
  if (!std::isfinite(x)) return 0;
  // printf rounds the exact binary value, ties to even: the same figure a decimal reading gives.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return std::strtod(buf, nullptr);
}

long long cooldown_minutes_left(const SessionState& state, Instant now) {
  if (!state.cooldown_until || !(*state.cooldown_until > now)) return 0;
  const double left_s = std::chrono::duration<double>(*state.cooldown_until - now).count();
  // A running cooldown never reads as 0, which is kept for "none": 30 seconds left gives 1, 119
  // gives 2 and exactly 120 gives 3.
  return static_cast<long long>(std::floor(left_s / 60.0)) + 1;
}

ojson recent_sessions(const std::vector<DayRecord>& days, const std::optional<date::year_month_day>& today) {
  std::vector<const DayRecord*> earlier;
  const std::string today_text = today ? iso_date(*today) : std::string();
  for (const auto& d : days) {
    // Dates are year-month-day text, so text order is date order.
    if (!today || d.date < today_text) earlier.push_back(&d);
  }
  std::stable_sort(earlier.begin(), earlier.end(),
                   [](const DayRecord* a, const DayRecord* b) { return a->date < b->date; });
  // Skips the oldest days so the latest remain, still oldest first. The size test is needed
  // because the unsigned subtraction would wrap for a short list.
  const std::size_t skip = earlier.size() > RECENT_SESSIONS_MAX ? earlier.size() - RECENT_SESSIONS_MAX : 0;
  ojson out = ojson::array();
  for (std::size_t i = skip; i < earlier.size(); ++i) {
    const DayRecord& d = *earlier[i];
    out.push_back({{"date", d.date},
                   {"trades", d.trades},
                   {"pnl", round_half_even(d.pnl)},
                   {"rule_breaks", d.rule_breaks},
                   {"clean", d.clean}});
  }
  return out;
}

ojson coach_context(const Engine& engine, const Event& event, const SessionState& state,
                    const std::vector<Alert>& triggered, const std::deque<Fill>& fills,
                    const SessionHistory* history) {
  const Config& cfg = engine.config();
  // The local time, the session window and the cooldown all use this one instant, so a replayed
  // event with a time describes its own moment. The wall clock serves only events without one.
  const Instant now = event_ts(event).value_or(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  const Rules rules = engine.rules_for(state);
  const SessionWindow* window = engine.window_for(now);
  const double pnl = state.realized_pnl;
  // With a limit of 400, a loss of 150 gives 37.5 percent and a loss of 500 gives 125, as the
  // figure is not capped; a profit gives 0.
  const double limit = rules.daily_loss_limit;
  // A limit of 0 or less switches the loss checks off; there is no budget to use up then.
  const double used_pct = limit > 0 ? round_one_decimal(std::max(0.0, -pnl) / limit * 100.0) : 0.0;

  ojson recent_fills = ojson::array();
  for (const auto& f : fills) recent_fills.push_back(fill_json(f, engine, cfg.tz));
  ojson just_fired = ojson::array();
  for (const auto& a : triggered) {
    just_fired.push_back({{"rule", a.rule}, {"severity", a.severity}, {"message", a.message}});
  }

  ojson ctx = ojson::object();
  ctx["account"] = engine.account_name(state.account_id);
  ctx["local_time"] = local_time_text(now, cfg.tz);
  ctx["session_window"] = window ? ojson(window->name) : ojson(nullptr);
  // Without a history the key stays, holding an empty list.
  ctx["recent_sessions"] = history ? recent_sessions(history->days(), state.day) : ojson::array();
  ctx["in_session"] = window != nullptr;
  ctx["day_pnl"] = round_half_even(pnl);
  ctx["daily_loss_limit"] = limit;
  ctx["loss_budget_used_pct"] = used_pct;
  ctx["trades_today"] = state.trades_today;
  ctx["max_trades_per_day"] = rules.max_trades_per_day;
  ctx["consecutive_losses"] = state.consecutive_losses;
  ctx["cooldown_minutes_left"] = cooldown_minutes_left(state, now);
  // The later rules only when set, so a trader who never uses them sends nothing new.
  if (rules.weekly_loss_limit > 0) {
    ctx["week_pnl"] = round_half_even(engine.week_pnl(state).pnl);
    ctx["weekly_loss_limit"] = rules.weekly_loss_limit;
  }
  // The giveback figure depends on the target, so it is left out with it even when it is set.
  if (rules.daily_profit_target > 0) {
    ctx["daily_profit_target"] = rules.daily_profit_target;
    ctx["profit_target_hit"] = state.target_hit;
    ctx["profit_giveback_pct"] = rules.profit_giveback_pct;
  }
  if (rules.max_loss_per_trade > 0) ctx["max_loss_per_trade"] = rules.max_loss_per_trade;
  ctx["recent_fills"] = std::move(recent_fills);
  ctx["deterministic_alerts_just_fired"] = std::move(just_fired);
  return ctx;
}

}  // namespace halvora
