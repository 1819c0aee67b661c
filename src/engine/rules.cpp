// The deterministic discipline rules: fill and position handlers and the checks they run.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "engine/callout.h"
#include "engine/engine.h"
#include "engine/rule_texts.h"
#include "platform/numbers.h"

namespace halvora {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

using callout::LOSS_LEVELS;
using callout::make_alert;
using callout::next_level;
using callout::whole_dollars;

// Dollar amounts compared in whole cents, so float noise never puts a loss just over or under a cap.
long long cents(double dollars) { return std::llround(dollars * 100); }

// An adverse move this fraction of the price away is "about to happen" for the budget-fit check.
constexpr double BUDGET_MOVE_FRACTION = 0.001;

// A signed amount for a call-out: "+$280", "-$40" (no separators, like every call-out amount).
std::string signed_dollars(double amount) {
  // The sign is taken off before formatting and put back below, so it can stand in front of the
  // dollar sign.
  const std::string whole = whole_dollars(std::abs(amount));
  // A small loss whose text comes out as "0" gets a plus, which keeps "-$0" out of the call-outs.
  return (amount < 0 && whole != "0" ? "-$" : "+$") + whole;
}

// One decimal, then trailing zeros and a bare decimal point dropped: 4.0 -> "4", 2.5 -> "2.5".
std::string short_points(double points) {
  // The fixed decimal protects zeros of the whole part: 10.0 becomes "10.0", the loop stops at the
  // point, and the result is "10", not "1".
  std::string s = fmt::format("{:.1f}", points);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The shortest text that reads back to the same price, keeping ".0" on a whole number.
std::string price_text(double price) {
  std::string s = fmt::format("{}", price);
  // An exponent already marks the text as floating point, and the "n" catches both "nan" and
  // "inf", where ".0" would make nonsense.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char first.
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// Hands the three versions to the overload that takes them singly. All have the same type, so the
// compiler would not notice a changed order.
std::string_view Engine::toned(const texts::Toned& text) const { return toned(text.firm, text.blunt, text.brutal); }

// Books one fill, then runs the checks against the updated state. Entry checks come before exit
// checks because a flip both closes and opens: its new side is judged by earlier losses and
// cooldowns, not by the loss this same fill is closing.
std::vector<Alert> Engine::on_fill(const Fill& fill, SessionState& s) {
  // A snapshot repeats every fill of the day: this test must stay the first and cheapest step.
  if (!s.seen_fill_ids.insert(fill.fill_id).second) {
    reviewable_ = false;
    return {};
  }
  PositionBook& book = s.book(fill.contract_id);
  // Leaving here also keeps last_trade_ts and last_fill_desc untouched, so an empty fill does not
  // pass for the latest trade.
  if (fill.qty == 0 && book.net == 0) {
    // Nothing was traded and a flat book has no average to keep; not an entry either.
    reviewable_ = false;
    log_->debug("fill {} has no quantity on a flat book — skipped", fill.fill_id);
    return {};
  }

  // The multiplier turns points into dollars. From here on book.net is the position after the
  // fill, which the log line and the oversize check rely on.
  const auto r = book.apply_fill(fill.action, fill.qty, fill.price, multiplier(fill.contract_id));
  // fills_pnl grows with each fill even when the broker supplies the day's figure; the curve is
  // built from it, so its points share one source.
  s.fills_pnl += r.realized;
  // Partial closes add to the total but no point; the point comes when the position has gone flat,
  // at the running total of the day.
  if (r.trip) s.curve.push_back(CurvePoint{fill.ts, s.fills_pnl});
  // With a broker figure in place, adding the fill's result to realized_pnl would count the same
  // money twice.
  if (!s.broker_pnl) {
    s.realized_pnl += r.realized;
    s.peak_pnl = std::max(s.peak_pnl, s.realized_pnl);
  }
  s.last_trade_ts = fill.ts;
  const std::string sym = symbol(fill.contract_id);
  s.last_fill_desc = fmt::format("{} {} {}", upper(fill.action), fill.qty, sym);
  const SessionWindow* window = window_for(fill.ts);
  s.in_session = window != nullptr;
  log_->info("fill: {} {} {} @ {}  (net {:+d}, day PnL ${:.0f})", fill.action, fill.qty, sym, price_text(fill.price),
             book.net, s.realized_pnl);

  const Rules rules = rules_for(s);
  std::vector<Alert> out;
  // Adding to an open position does not set opened, so scaling in neither counts as a trade nor
  // runs the entry checks. Flips and entries from flat do.
  if (r.opened) {
    ++s.trades_today;
    checks_on_entry(fill, s, rules, sym, window, out);
    s.last_entry_ts = fill.ts;
  }
  if (r.trip) {
    // The book knows no clock and leaves the exit time empty, so it is stamped on this copy.
    TripResult trip = *r.trip;
    trip.exit_ts = fill.ts;
    checks_on_exit(fill, s, rules, sym, trip.pnl, out);
  }
  // Opening fills realize nothing and cannot move these limits. Under a broker figure realized_pnl
  // has not changed here, so the money checks are not run from the fill.
  if (r.realized != 0 && !s.broker_pnl) check_money(s, rules, out);
  // Runs after exits too, because a position trimmed back to its limit has to re-arm the alert.
  check_oversize(s, rules, fill.contract_id, book.net, out);
  note_flat_if_so(s);
  return out;
}

// Expects trades_today to include this entry already. The four checks are independent, so one
// entry can raise several alerts, in the order written.
void Engine::checks_on_entry(const Fill& fill, SessionState& s, const Rules& rules, const std::string& sym,
                             const SessionWindow* window, std::vector<Alert>& out) {
  if (!window) {
    const auto t = toned(texts::OUT_OF_SESSION);
    out.push_back(make_alert("out_of_session", "calm", "Out of session",
                             fmt::format(fmt::runtime(t), fmt::arg("local", fmt_time(fill.ts, cfg_.tz)))));
  }
  if (s.last_loss_exit_ts) {
    const auto gap = fill.ts - *s.last_loss_exit_ts;
    // Both ends count: with a window of 60 seconds, a gap of exactly 60 still fires. A fill
    // stamped before the last loss gives a negative gap and is passed over.
    if (gap >= microseconds{0} && gap <= seconds{rules.revenge_window_seconds}) {
      const auto t = toned(texts::REVENGE);
      out.push_back(make_alert(
          "revenge", "urgent", "Revenge trade",
          fmt::format(fmt::runtime(t), fmt::arg("sym", sym),
                      fmt::arg("gap", std::chrono::duration_cast<seconds>(gap).count()))));
    }
  }
  if (s.in_cooldown(fill.ts)) {
    // Rounds down and adds one. in_cooldown has just shown that the end exists and lies ahead, so
    // the optional can be read and the result is at least 1.
    const long long mins = std::chrono::floor<minutes>(*s.cooldown_until - fill.ts).count() + 1;
    const auto t = toned(texts::COOLDOWN_VIOLATION);
    out.push_back(make_alert("cooldown_violation", "critical", "Cooldown violation",
                             fmt::format(fmt::runtime(t), fmt::arg("sym", sym), fmt::arg("mins", mins))));
  }
  // With a maximum of 5, entries six and seven each alert; the stored count stops the same number
  // from being announced twice.
  if (s.trades_today > rules.max_trades_per_day && s.trades_today > s.overtrade_alerted_at) {
    s.overtrade_alerted_at = s.trades_today;
    const auto t = toned(texts::OVERTRADING);
    out.push_back(make_alert(
        "overtrading", "urgent", "Overtrading",
        fmt::format(fmt::runtime(t), fmt::arg("n", s.trades_today), fmt::arg("max", rules.max_trades_per_day))));
  }
}

// Takes the result of the whole round trip, partial closes included, rather than that of the last
// fill. A trip that ends at exactly zero counts as no loss and ends the streak.
void Engine::checks_on_exit(const Fill& fill, SessionState& s, const Rules& rules, const std::string& sym,
                            double trip_pnl, std::vector<Alert>& out) {
  log_->info("round trip closed on {}: {}${:.0f}", sym, trip_pnl >= 0 ? "+" : "-", std::abs(trip_pnl));
  if (trip_pnl >= 0) {
    s.consecutive_losses = 0;  // a running cooldown still runs out on its own
    return;
  }
  ++s.consecutive_losses;
  s.last_loss_exit_ts = fill.ts;
  // The loss must exceed the cap: with a cap of $200, a loss of $200.00 passes and $200.01 fires.
  // A cap of zero or less turns the check off.
  if (rules.max_loss_per_trade > 0 && cents(-trip_pnl) > cents(rules.max_loss_per_trade)) {
    const auto t = toned(texts::TRADE_LOSS);
    out.push_back(make_alert("trade_loss", "urgent", "Max loss per trade",
                             fmt::format(fmt::runtime(t), fmt::arg("sym", sym), fmt::arg("lost", whole_dollars(-trip_pnl)),
                                         fmt::arg("max", whole_dollars(rules.max_loss_per_trade)))));
  }
  if (s.consecutive_losses < rules.max_consecutive_losses) return;
  // Each further loss at or past the maximum restarts the cooldown from its own fill. With a
  // maximum of 3 and 15 minutes, a third loss at 10:00 sets 10:15 and a fourth at 10:05 moves it
  // to 10:20.
  s.cooldown_until = fill.ts + minutes{rules.cooldown_minutes};
  const auto t = toned(texts::COOLDOWN_START);
  out.push_back(make_alert("cooldown_start", "urgent", "Cooldown",
                           fmt::format(fmt::runtime(t), fmt::arg("losses", s.consecutive_losses),
                                       fmt::arg("until", fmt_time(*s.cooldown_until, cfg_.tz)))));
}

// Announces a loss level when it is first reached. A limit of zero or less disables the rule,
// which also keeps the division below valid.
void Engine::check_daily_loss(SessionState& s, const Rules& rules, std::vector<Alert>& out) {
  const double limit = rules.daily_loss_limit;
  if (limit <= 0 || s.realized_pnl >= 0) return;
  const double pct = -s.realized_pnl / limit * 100;
  for (int level : LOSS_LEVELS) {
    // The loop relies on LOSS_LEVELS running from high to low. A loss of $950 against $1000 is 95
    // percent: it skips 100, stores 90 and returns, so 70 is not announced afterwards.
    if (pct < level) continue;
    // The highest level reached decides; lower ones count as announced with it.
    if (s.fired_loss_pct >= level) return;
    s.fired_loss_pct = level;
    const std::string lost = whole_dollars(-s.realized_pnl);
    const auto say = [&](const texts::Toned& t) {
      return fmt::format(fmt::runtime(toned(t)), fmt::arg("lost", lost),
                         fmt::arg("pct", whole_number(std::min(pct, 1000.0)).value_or(0)));
    };
    if (level == 100) {
      out.push_back(make_alert("daily_loss:100", "critical", "Daily loss limit", say(texts::DAILY_LOSS_100)));
    } else if (level == 90) {
      out.push_back(make_alert("daily_loss:90", "urgent", "Daily loss limit", say(texts::DAILY_LOSS_90)));
    } else {
      out.push_back(make_alert("daily_loss:70", "calm", "Daily loss limit", say(texts::DAILY_LOSS_70)));
    }
    return;
  }
}

// The order here is the order of the alerts in out. Each check keeps its own latch, so calling
// this again with unchanged money does not repeat the loss or target alerts.
void Engine::check_money(SessionState& s, const Rules& rules, std::vector<Alert>& out) {
  check_daily_loss(s, rules, out);
  check_weekly_loss(s, rules, out);
  check_profit_target(s, rules, out);
  check_broker_limits(s, rules, out);
}

void Engine::check_weekly_loss(SessionState& s, const Rules& rules, std::vector<Alert>& out) {
  const double limit = rules.weekly_loss_limit;
  if (limit <= 0 || !s.day) return;
  // Each level once per week: the latch belongs to the week of the day in hand.
  const auto monday = week_start(*s.day);
  // reset_for_day does the same at a day change; testing here as well means the latch cannot carry
  // over from another week.
  if (s.week_of != monday) {
    s.week_of = monday;
    s.fired_week_pct = 0;
  }
  const double pnl = week_pnl(s).pnl;
  if (pnl >= 0) return;
  const double pct = -pnl / limit * 100;
  // Zero means there is nothing new to say. The level is stored before the text is built, so the
  // next call compares against it.
  const int level = next_level(pct, s.fired_week_pct);
  if (level == 0) return;
  s.fired_week_pct = level;
  const auto say = [&](const texts::Toned& t) {
    return fmt::format(fmt::runtime(toned(t)), fmt::arg("lost", whole_dollars(-pnl)),
                       fmt::arg("pct", whole_number(std::min(pct, 1000.0)).value_or(0)));
  };
  if (level == 100) {
    out.push_back(make_alert("weekly_loss:100", "critical", "Weekly loss limit", say(texts::WEEKLY_LOSS_100)));
  } else if (level == 90) {
    out.push_back(make_alert("weekly_loss:90", "urgent", "Weekly loss limit", say(texts::WEEKLY_LOSS_90)));
  } else {
    out.push_back(make_alert("weekly_loss:70", "calm", "Weekly loss limit", say(texts::WEEKLY_LOSS_70)));
  }
}

// Works in two stages: first the target is reached, then part of it is lost again. target_hit
// stays set when the profit falls, which is what makes the second stage possible.
void Engine::check_profit_target(SessionState& s, const Rules& rules, std::vector<Alert>& out) {
  const double target = rules.daily_profit_target;
  if (target <= 0) return;
  if (!s.target_hit) {
    if (cents(s.realized_pnl) < cents(target)) return;
    s.target_hit = true;
    out.push_back(make_alert("profit_target", "calm", "Profit target",
                             fmt::format(fmt::runtime(toned(texts::PROFIT_TARGET)),
                                         fmt::arg("made", whole_dollars(s.realized_pnl)))));
    // The call that reports the target stops here, so give-back is judged from the next call on at
    // the earliest.
    return;
  }
  if (s.giveback_alerted) return;
  // The clamp keeps the threshold between zero and the target. With a target of $500 and 30
  // percent it is $350: exactly $350 is still quiet, $349.99 fires.
  const double share = std::clamp(rules.profit_giveback_pct, 0, 100) / 100.0;
  if (cents(s.realized_pnl) >= cents(target * (1 - share))) return;
  s.giveback_alerted = true;
  out.push_back(make_alert("profit_giveback", "urgent", "Give-back",
                           fmt::format(fmt::runtime(toned(texts::PROFIT_GIVEBACK)),
                                       fmt::arg("target", whole_dollars(target)),
                                       fmt::arg("now", signed_dollars(s.realized_pnl)),
                                       fmt::arg("pct", rules.profit_giveback_pct))));
}

// Mirrors the broker's position and then checks its size and its room in the budget. Repeated
// updates are fine, since both checks latch by contract.
std::vector<Alert> Engine::on_position(const PositionUpdate& pos, SessionState& s) {
  std::optional<LivePosition> before;
  // A copy is taken because the entry is erased or overwritten below; it serves to keep unchanged
  // updates out of the log.
  if (const LivePosition* known = s.live_positions.find(pos.contract_id)) before = *known;
  std::optional<LivePosition> after;
  if (pos.net_pos == 0) {
    s.live_positions.erase(pos.contract_id);
  } else {
    after = LivePosition{pos.net_pos, pos.net_price};
    s.live_positions.insert_or_assign(pos.contract_id, *after);
  }
  if (before != after) {
    log_->info("position: {} net {:+d} @ {:.2f}", symbol(pos.contract_id), pos.net_pos, pos.net_price);
  }
  const Rules rules = rules_for(s);
  std::vector<Alert> out;
  check_oversize(s, rules, pos.contract_id, pos.net_pos, out);
  check_budget_fit(s, rules, pos.contract_id, pos.net_pos, pos.net_price, out);
  note_flat_if_so(s);
  return out;
}

// Asks how many points against the position would use up what is left of the daily limit, and
// alerts when that distance is small relative to the price.
void Engine::check_budget_fit(SessionState& s, const Rules& rules, long long contract_id, long long net_pos,
                              double price, std::vector<Alert>& out) {
  if (net_pos == 0 || price <= 0) return;
  const double limit = rules.daily_loss_limit;
  // A winning day does not enlarge the budget.
  const double left = limit + std::min(0.0, s.realized_pnl);
  if (limit <= 0 || left <= 0) return;  // the daily-loss alerts own that moment
  // Dollars per point for the whole position, whatever its direction. With $100 left, two
  // contracts at a multiplier of 50 cost $100 a point, which leaves one point.
  const double per_point = static_cast<double>(std::llabs(net_pos)) * multiplier(contract_id);
  if (per_point <= 0) return;
  const double points = left / per_point;
  // At a price of 5000 the threshold is 5 points: 10 points of room clears the latch, so a later
  // squeeze alerts again, while 1 point goes on to the alert.
  if (points > price * BUDGET_MOVE_FRACTION) {
    s.budget_fit_alerted.erase(contract_id);
    return;
  }
  if (!s.budget_fit_alerted.insert(contract_id).second) return;
  const auto t = toned(texts::BUDGET_FIT);
  out.push_back(make_alert(fmt::format("budget_fit:{}", contract_id), "urgent", "Budget",
                           fmt::format(fmt::runtime(t), fmt::arg("pos", fmt::format("{:+d}", net_pos)),
                                       fmt::arg("sym", symbol(contract_id)), fmt::arg("left", whole_dollars(left)),
                                       fmt::arg("pts", short_points(points)))));
}

// Alerts once when a position grows past the limit and re-arms when it is back within it. With a
// maximum of 3, going to 4 alerts, 5 stays quiet, and 3 followed by 4 alerts again.
void Engine::check_oversize(SessionState& s, const Rules& rules, long long contract_id, long long net_pos,
                            std::vector<Alert>& out) {
  if (std::llabs(net_pos) <= rules.max_contracts) {
    s.oversize_alerted.erase(contract_id);
    return;
  }
  if (!s.oversize_alerted.insert(contract_id).second) return;
  const auto t = toned(texts::OVERSIZE);
  out.push_back(make_alert(fmt::format("oversize:{}", contract_id), "urgent", "Oversize",
                           fmt::format(fmt::runtime(t), fmt::arg("pos", fmt::format("{:+d}", net_pos)),
                                       fmt::arg("sym", symbol(contract_id)), fmt::arg("maxc", rules.max_contracts))));
}

}  // namespace halvora
