/*
 * Keeps the trading state of each account: positions and their results, the day's counters, and
 * the latches that stop alerts from repeating. Fills pass through a PositionBook, which averages
 * entries and reports realized money and finished round trips to the engine. SessionState holds
 * these books beside the live positions and decides which of the two answers questions about open
 * contracts. A day change must go through reset_for_day, which files the old day's result before
 * clearing it.
 */
#include "engine/state.h"

#include <algorithm>
#include <cstdlib>

namespace halvora {

FillOutcome PositionBook::apply_fill(std::string_view action, long long qty, double price, double multiplier) {
  FillOutcome out;
  // Any action other than exactly "Buy" is booked as a sell.
  const long long signed_qty = action == "Buy" ? qty : -qty;
  if (net == 0 && signed_qty == 0) return out;  // nothing to average over

  if (net == 0 || (signed_qty > 0) == (net > 0)) {
    if (net == 0) {
      out.opened = true;
      trip_pnl = 0;
    }
    const long long new_net = net + signed_qty;
    // Weighted by size: two at 100 plus one at 103 gives 303 / 3 = 101. From flat the old average
    // has weight zero, so the fill's price stands alone.
    avg_price = (avg_price * static_cast<double>(std::llabs(net)) + price * static_cast<double>(std::llabs(signed_qty))) /
                static_cast<double>(std::llabs(new_net));
    net = new_net;
    return out;
  }

  const long long closing = std::min(std::llabs(signed_qty), std::llabs(net));
  const double direction = net > 0 ? 1.0 : -1.0;
  // The direction makes a falling price a gain for shorts: short two from 100, bought back at 98
  // with a multiplier of 50, gives -2 * 2 * 50 * -1 = +200.
  out.realized = (price - avg_price) * static_cast<double>(closing) * multiplier * direction;
  trip_pnl += out.realized;
  // Closing is capped at the open size, so this moves net towards zero and cannot cross it; a flip
  // is handled below.
  net += net > 0 ? -closing : closing;
  const long long remainder = std::llabs(signed_qty) - closing;
  if (net == 0) {
    out.trip = TripResult{trip_pnl, std::nullopt};
    trip_pnl = 0;
    avg_price = 0;
    // Long two and selling five closes two and leaves a short of three at this fill's price. The
    // outcome then carries both a trip and opened.
    if (remainder > 0) {  // a flip: the rest of the fill opens the other side
      out.opened = true;
      net = signed_qty > 0 ? remainder : -remainder;
      avg_price = price;
    }
  }
  return out;
}

PositionBook& SessionState::book(long long contract_id) {
  auto [book, added] = books.try_emplace(contract_id);
  if (added) book->contract_id = contract_id;
  return *book;
}

// Clears counters, cooldown and rule latches but keeps books, seen fills and realized_pnl, so a
// replayed fill is still recognized.
void SessionState::forgive_today(double loss_limit) {
  trades_today = 0;
  consecutive_losses = 0;
  last_entry_ts.reset();
  last_trade_ts.reset();
  last_loss_exit_ts.reset();
  cooldown_until.reset();
  overtrade_alerted_at = 0;
  oversize_alerted.clear();
  budget_fit_alerted.clear();
  broken_rule_keys.clear();
  break_marks.clear();

  // Levels the day has already crossed stay announced; the money is not forgiven.
  const double loss = realized_pnl < 0 ? -realized_pnl : 0.0;
  const double pct = loss_limit != 0 ? loss / loss_limit * 100 : 0.0;
  fired_loss_pct = 0;
  // Runs upwards so that the highest level reached remains: at 95 percent it ends on 90, and only
  // 100 can still be announced.
  for (int level : {70, 90, 100}) {
    if (pct >= level) fired_loss_pct = level;
  }
}

date::year_month_day week_start(date::year_month_day day) {
  const date::sys_days d{day};
  // Weekday subtraction wraps to 0 through 6 days, so a Sunday goes back six days to the Monday
  // before it.
  return date::year_month_day{d - (date::weekday{d} - date::Monday)};
}

void SessionState::reset_for_day(date::year_month_day new_day) {
  // The finished day joins the week's record; days of an earlier week leave it.
  if (day) past_days[*day] = realized_pnl;
  const auto monday = week_start(new_day);
  // Entries from new_day onwards go too; otherwise resetting to the same day would leave its old
  // result beside the live one.
  std::erase_if(past_days, [&](const auto& entry) { return entry.first < monday || !(entry.first < new_day); });
  if (week_of != monday) {
    week_of = monday;
    fired_week_pct = 0;
  }
  broker_week_pnl.reset();
  target_hit = false;
  giveback_alerted = false;
  fills_pnl = 0;
  curve.clear();
  break_marks.clear();
  day = new_day;
  realized_pnl = 0;
  peak_pnl = 0;
  sod_balance = 0;
  broker_pnl = false;
  trades_today = 0;
  consecutive_losses = 0;
  last_entry_ts.reset();
  last_trade_ts.reset();
  last_loss_exit_ts.reset();
  cooldown_until.reset();
  in_session = false;
  books.clear();
  live_positions.clear();
  seen_fill_ids.clear();
  fired_loss_pct = 0;
  overtrade_alerted_at = 0;
  oversize_alerted.clear();
  budget_fit_alerted.clear();
  broken_rule_keys.clear();
  open_pnl.reset();
  net_liq.reset();
  net_liq_sod.reset();
  net_liq_peak.reset();
  open_read_at.reset();
  fired_open_pct = 0;
  fired_broker_daily = 0;
  fired_broker_trailing = 0;
}

std::vector<std::pair<long long, long long>> SessionState::open_contracts() const {
  std::vector<std::pair<long long, long long>> out;
  // With a broker figure set, an empty live map means flat, and the books are not consulted.
  // has_open_position makes the same choice, and the two must stay in step.
  if (broker_pnl || !live_positions.empty()) {
    for (const auto& [cid, pos] : live_positions) {
      if (pos.net != 0) out.emplace_back(cid, pos.net);
    }
  } else {
    for (const auto& [cid, b] : books) {
      if (b.net != 0) out.emplace_back(cid, b.net);
    }
  }
  return out;
}

bool SessionState::has_open_position() const {
  if (broker_pnl || !live_positions.empty()) {
    return std::any_of(live_positions.begin(), live_positions.end(), [](const auto& e) { return e.second.net != 0; });
  }
  return std::any_of(books.begin(), books.end(), [](const auto& e) { return e.second.net != 0; });
}

std::optional<double> SessionState::open_pnl_now() const {
  if (!open_pnl) return std::nullopt;
  // A flat account reports zero even if the last reading still holds an amount; no reading at all
  // stays empty.
  return has_open_position() ? *open_pnl : 0.0;
}

// The end itself is outside the cooldown, so a fill at exactly that instant is allowed.
bool SessionState::in_cooldown(Instant now) const { return cooldown_until && now < *cooldown_until; }

SessionState* SessionStates::find(long long account_id) {
  auto it = index_.find(account_id);
  return it == index_.end() ? nullptr : it->second;
}

const SessionState* SessionStates::find(long long account_id) const {
  auto it = index_.find(account_id);
  return it == index_.end() ? nullptr : it->second;
}

SessionState& SessionStates::get_or_create(long long account_id) {
  if (auto* s = find(account_id)) return *s;
  // index_ keeps raw pointers into order_, so order_ must be a container that leaves its elements
  // in place when it grows.
  SessionState& s = order_.emplace_back(account_id);
  index_.emplace(account_id, &s);
  return s;
}

void SessionStates::clear() {
  // The pointers go before the states they refer to. References handed out earlier are invalid
  // after this.
  index_.clear();
  order_.clear();
}

}  // namespace halvora
