/*
 * Turns each event into alerts for the account it belongs to. process deals with names, broker
 * limits and margin first and returns early; other events find their account, roll that account's
 * day, run the deterministic check, consult the coach and record breaks, and only then have their
 * alerts scoped. The order matters: the day must roll before a check reads its counters, and break
 * keys are recorded before the account suffix is added. Names, order links and states left by
 * earlier events decide how later ones are attributed.
 */
#include "engine/engine.h"

#include <cstdio>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "engine/history.h"
#include "platform/log.h"

namespace halvora {

boost::asio::awaitable<void> CoachLayer::stop() { co_return; }

Engine::Engine(const Config& cfg, std::shared_ptr<CoachLayer> coach)
    : cfg_(cfg), log_(get_logger("kestrin.rules")) {
  // Goes through set_coach so that a null argument still leaves a coach in place; process and
  // coach() dereference coach_ without testing it.
  set_coach(std::move(coach));
}

Engine::~Engine() = default;

void Engine::set_coach(std::shared_ptr<CoachLayer> coach) {
  coach_ = coach ? std::move(coach) : std::make_shared<DeterministicCoach>();
}

std::vector<Alert> Engine::process(Event& event) {
  if (auto* c = std::get_if<ContractInfo>(&event)) {
    contracts[c->contract_id] = c->name;
    return {};
  }
  if (auto* a = std::get_if<AccountInfo>(&event)) {
    accounts[a->account_id] = a->name;
    return {};
  }
  // The broker's own limits belong to the account, not to a day: they move no trading day.
  if (auto* b = std::get_if<BrokerLimits>(&event)) {
    auto alerts = on_broker_limits(*b);
    scope(alerts, b->account_id);
    return alerts;
  }
  if (auto* m = std::get_if<MarginUpdate>(&event)) {
    on_margin(*m);
    return {};
  }
  // A fill may arrive with only an order id, so the order's account is remembered here. Orders
  // with account 0 are left out and cannot overwrite a known link.
  if (auto* o = std::get_if<OrderUpdate>(&event); o && o->account_id != 0) {
    order_account[o->order_id] = o->account_id;
  }

  long long account_id = event_account_id(event);
  // The order link is tried first, then the only named account. With no account named at all, the
  // fill stays on account 0, which gets a state of its own; with several named, a guess could
  // charge a loss to the wrong one.
  if (auto* f = std::get_if<Fill>(&event); f && account_id == 0) {
    if (auto it = order_account.find(f->order_id); f->order_id != 0 && it != order_account.end()) {
      account_id = it->second;
    }
    if (account_id == 0) account_id = sole_account();
    if (account_id == 0 && accounts.size() > 1) {
      // Not marked as seen: a later delivery is applied once its order names the account.
      log_->debug("fill {} unattributable yet (multi-account) — skipping", f->fill_id);
      return {};
    }
    f->account_id = account_id;
  }

  SessionState& state = state_for(account_id);
  // Raised again here because on_open_risk lowers it when a reading triggers nothing, which spares
  // the coach a review of quiet updates.
  reviewable_ = true;
  roll_day(state, trade_date ? *trade_date : day_of(*event_ts(event)));

  std::vector<Alert> alerts = evaluate(event, state);
  // While seeding, the checks above still run and move the state, but the coach is not asked and
  // no break is recorded.
  if (!seeding && reviewable_) {
    auto extra = coach_->review(event, state, alerts);
    alerts.insert(alerts.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  }
  if (!seeding) {
    const Instant when = event_ts(event).value_or(Instant{});
    for (const auto& a : alerts) {
      if (a.rule == "Coach" || !is_break(a.key)) continue;
      // insert reports true only for a key not yet in the set, so a rule that fires again adds no
      // second mark. The set belongs to one account, so the bare key is enough.
      if (state.broken_rule_keys.insert(a.key).second) state.break_marks.push_back(BreakMark{when, a.severity});
    }
  }
  scope(alerts, account_id);
  return alerts;
}

void Engine::roll_day(SessionState& s, date::year_month_day event_day) {
  // The day only moves forward; a late event joins the state's current day.
  if (s.day && !(*s.day < event_day)) return;
  // An account's first event sets its day without announcing a reset.
  if (s.day) {
    log_->info("── new trading day {:04}-{:02}-{:02} — counters reset ──", static_cast<int>(event_day.year()),
               static_cast<unsigned>(event_day.month()), static_cast<unsigned>(event_day.day()));
  }
  s.reset_for_day(event_day);
}

date::year_month_day Engine::day_of(Instant t) const {
  const auto local = cfg_.tz.to_local(t);
  // Rounds local time down to midnight, so 23:30 on the 14th counts as the 14th even where UTC has
  // reached the 15th. The day count then carries the result over into the date library's type.
  const auto days = std::chrono::floor<std::chrono::days>(local.time_since_epoch()).count();
  return date::year_month_day{date::sys_days{date::days{days}}};
}

void Engine::scope(std::vector<Alert>& alerts, long long account_id) const {
  if (alerts.empty()) return;
  const std::string acct = account_name(account_id);
  // States can exist for accounts that were never named, so either container holding two is enough
  // to prefix messages.
  const bool multi = accounts.size() > 1 || states.size() > 1;
  for (auto& a : alerts) {
    // Tested before the suffix is added, because is_global_rule compares the whole key.
    if (is_global_rule(a.key)) {
      a.account.clear();
      continue;
    }
    // Keeps the same rule on two accounts apart: "open_loss:70" on account 42 becomes
    // "open_loss:70@42".
    a.key += '@';
    a.key += std::to_string(account_id);
    a.account = acct;
    if (multi) a.message = fmt::format("[{}] {}", acct, a.message);
  }
}

std::vector<Alert> Engine::evaluate(const Event& event, SessionState& state) {
  if (const auto* f = std::get_if<Fill>(&event)) return on_fill(*f, state);
  if (const auto* p = std::get_if<PositionUpdate>(&event)) return on_position(*p, state);
  if (const auto* c = std::get_if<CashUpdate>(&event)) return on_cash(*c, state);
  if (const auto* u = std::get_if<OpenRiskUpdate>(&event)) return on_open_risk(*u, state);
  if (const auto* o = std::get_if<OrderUpdate>(&event)) {
    log_->debug("order {} -> {}", o->order_id, o->status);
  }
  return {};
}

std::vector<Alert> Engine::on_cash(const CashUpdate& cash, SessionState& s) {
  s.cash_balance = cash.amount;
  // A zero start-of-day balance leaves the stored one as it was.
  if (cash.sod_balance != 0) s.sod_balance = cash.sod_balance;
  s.realized_pnl = cash.realized_pnl;
  s.broker_pnl = true;
  // Replaced even when the report has no week figure; week_pnl then falls back to recorded days
  // instead of using an old broker total.
  s.broker_week_pnl = cash.week_realized_pnl;
  s.peak_pnl = std::max(s.peak_pnl, s.realized_pnl);
  const LoggedCash now{cash.amount, cash.realized_pnl};
  if (s.last_logged_cash != now) {
    s.last_logged_cash = now;
    log_->info("cash ${:.2f} · realized today ${:.2f}", cash.amount, cash.realized_pnl);
  }
  std::vector<Alert> out;
  check_money(s, rules_for(s), out);
  return out;
}

WeekPnl Engine::week_pnl(const SessionState& s) const {
  // The broker's week figure covers every fill of the week, days this program never watched included,
  // so it is the more complete one whenever today's cash report carried it.
  if (s.broker_week_pnl) return {*s.broker_week_pnl, true};
  double pnl = s.realized_pnl;
  if (!s.day) return {pnl, false};
  // Else the days before today: this account's own record of a day it saw, or else the history's. The
  // history sums all accounts, so it stands for this one only while it is the only account.
  const bool sole = accounts.size() <= 1 && states.size() <= 1;
  // Today is left out because pnl already starts from its realized figure. Each earlier day comes
  // from one source, past_days first, so nothing is added twice: 200 today after -300 and 50 gives
  // -50.
  for (date::sys_days d{week_start(*s.day)}; d < date::sys_days{*s.day}; d += date::days{1}) {
    const date::year_month_day ymd{d};
    if (auto it = s.past_days.find(ymd); it != s.past_days.end()) {
      pnl += it->second;
    } else if (sole && history != nullptr) {
      const std::string text = date::format("%F", ymd);
      for (const DayRecord& rec : history->days()) {
        if (rec.date == text) pnl += rec.pnl;
      }
    }
  }
  return {pnl, false};
}

std::string Aggregate::pnl_text() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", pnl);
  return buf;
}

Aggregate Engine::aggregate() const {
  Aggregate agg;
  for (const auto& s : states) {
    agg.pnl += s.realized_pnl;
    agg.trades += s.trades_today;
    // Counts distinct rule keys per account, so one rule broken on two accounts adds two.
    agg.rule_breaks += static_cast<long long>(s.broken_rule_keys.size());
  }
  agg.accounts = static_cast<long long>(states.size());
  return agg;
}

void Engine::reset_states() { states.clear(); }

std::string Engine::symbol(long long contract_id) const {
  auto it = contracts.find(contract_id);
  return it != contracts.end() ? it->second : fmt::format("#{}", contract_id);
}

std::string Engine::account_name(long long account_id) const {
  if (const std::string* name = accounts.find(account_id)) return *name;
  return account_id != 0 ? fmt::format("acct {}", account_id) : std::string("account");
}

// 0 covers both no named account and several; process tells them apart by the size of accounts.
long long Engine::sole_account() const { return accounts.size() == 1 ? accounts.begin()->first : 0; }

SessionState& Engine::state_for(long long account_id) { return states.get_or_create(account_id); }

// Rules are looked up by display name, so an account not yet named is looked up as "acct 42".
Rules Engine::rules_for(const SessionState& state) const { return cfg_.rules_for(account_name(state.account_id)); }

double Engine::multiplier(long long contract_id) const {
  auto it = contracts.find(contract_id);
  if (it != contracts.end()) {
    // The configuration is keyed by contract name, so a contract whose name has not arrived goes
    // straight to the fallback.
    if (auto m = cfg_.multiplier_for(it->second)) return *m;
  }
  const std::string named = it != contracts.end() ? it->second : std::to_string(contract_id);
  log_->warn("no multiplier configured for {} — assuming $1/pt (add it under instruments: in config.yaml)", named);
  return 1.0;
}

const SessionWindow* Engine::window_for(Instant t) const {
  // Configuration order decides when windows overlap.
  for (const auto& w : cfg_.session_windows) {
    if (w.contains(t, cfg_.tz)) return &w;
  }
  return nullptr;
}

std::string_view Engine::toned(std::string_view firm, std::string_view blunt, std::string_view brutal) const {
  if (cfg_.tone == "firm") return firm;
  if (cfg_.tone == "brutal") return brutal;
  return blunt;
}

}  // namespace halvora
