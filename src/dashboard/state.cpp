/*
 * Builds the JSON the dashboard shows out of the engine's states, the config and the feeds. The
 * writers are templates over the output, so the same code fills either a JSON tree or a text, and
 * the two forms can't drift apart. For a full message, the figures of each account are worked out
 * once, in ascending id order, and then shared by the account blocks, the roll-up, the breach and
 * the rules. That order is relied on for lookups and for ties. Building a message also records the
 * day in the history, which has to come before the statistics are read.
 */
#include "dashboard/state.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include <date/date.h>
#include <fmt/format.h>

#include "alerts/dispatcher.h"
#include "dashboard/day_charts.h"
#include "dashboard/json_text.h"
#include "engine/cockpit.h"
#include "engine/history.h"
#include "platform/numbers.h"

namespace halvora {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::seconds;

// One decimal, half to even (the default rounding mode).
double one_decimal(double v) { return std::nearbyint(v * 10) / 10; }

// Dollars to the cent, which is all the page shows and keeps the message short.
double cents_of(double v) { return std::nearbyint(v * 100) / 100; }

// Whole seconds from `from` to `to`, fraction cut off.
long long whole_seconds(Instant from, Instant to) { return duration_cast<seconds>(to - from).count(); }

std::string hh_mm(const TimeOfDay& t) { return fmt::format("{:02}:{:02}", t.hour, t.minute); }

std::string iso_date(const date::year_month_day& d) { return date::format("%F", d); }

// The calendar date of the instant in the zone.
date::year_month_day local_day(const TimeZone& tz, Instant t) {
  // The plain count of days since the epoch carries the date from the std::chrono types over to
  // those of the date library.
  const auto days = std::chrono::floor<std::chrono::days>(tz.to_local(t).time_since_epoch()).count();
  return date::year_month_day{date::sys_days{date::days{days}}};
}

// Union of named accounts and accounts with a state, ascending.
std::vector<long long> known_accounts(const Engine& engine) {
  std::vector<long long> ids;
  ids.reserve(engine.accounts.size() + engine.states.size());
  for (const auto& [aid, name] : engine.accounts) ids.push_back(aid);
  for (const auto& s : engine.states) ids.push_back(s.account_id);
  // unique removes only neighbours, so the sort has to come first. The ascending order is also
  // what the binary search in rules_payload and the tie rule in agg depend on.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// A rule value keeps its JSON type: dollar fields as numbers, the rest whole numbers.
template <class Out>
void rule_field(Out& out, const Rules& r, std::size_t i) {
  // The cast in the other branch drops any fraction, so a count such as 5.0 goes out as 5.
  const auto field = ALL_RULE_FIELD_NAMES[i];
  if (is_dollar_rule_field(field)) {
    out.value(r.get(field));
  } else {
    out.value(static_cast<long long>(r.get(field)));
  }
}

template <class Out>
void rule_values(Out& out, const Rules& r) {
  out.begin_object();
  for (std::size_t i = 0; i < ALL_RULE_FIELD_NAMES.size(); ++i) {
    out.key(ALL_RULE_FIELD_NAMES[i]);
    rule_field(out, r, i);
  }
  out.end_object();
}

struct Position {
  std::string sym;
  long long net = 0;
  double avg = 0;
};

// The state's open positions (see SessionState::open_contracts) with their average prices.
std::vector<Position> open_positions(const Engine& engine, const SessionState& state) {
  // The contracts and net sizes come from the state itself; only the average price has to be
  // looked up, and where it is found depends on who supplied the figures.
  std::vector<Position> out;
  // Once the broker has reported P&L or positions, averages are taken from its positions only, and
  // the books are not consulted even for a contract it lacks. Such a contract is still listed,
  // with an average of 0.
  const bool broker_view = state.broker_pnl || !state.live_positions.empty();
  for (const auto& [cid, net] : state.open_contracts()) {
    double avg = 0;
    if (broker_view) {
      if (const LivePosition* p = state.live_positions.find(cid)) avg = p->avg;
    } else if (const PositionBook* b = state.books.find(cid)) {
      avg = b->avg_price;
    }
    out.push_back(Position{engine.symbol(cid), net, avg});
  }
  return out;
}

// Writes entries without the surrounding array, so that agg can put the positions of several
// accounts into one list.
template <class Out>
void position_entries(Out& out, const std::vector<Position>& positions, std::string_view acct) {
  for (const auto& p : positions) {
    out.begin_object();
    out.key("sym").value(p.sym);
    out.key("net").value(p.net);
    out.key("avg").value(p.avg);
    out.key("acct").value(acct);
    out.end_object();
  }
}

// Everything one account block shows, worked out once: the roll-up and the breach read the same
// figures, and the rules payload the same effective rules.
struct AccountFigures {
  long long aid = 0;
  // Not owned: it points into the engine's states or at a blank state held by the caller, and must
  // not outlive either. broker_acct below points into the engine in the same way.
  const SessionState* state = nullptr;
  std::string name;
  Rules rules;
  bool overridden = false;
  double loss_pct = 0;
  WeekPnl week;
  std::optional<double> week_pct;  // with a weekly limit
  long long cooldown_left = 0;
  std::optional<cockpit::Risk> risk;  // with a risk row
  std::vector<Position> positions;
  std::optional<double> open_pnl;           // once read
  std::optional<BrokerDistance> broker;     // with the broker's limits
  const BrokerAccount* broker_acct = nullptr;  // the broker's limits or margin, when it reported either
  std::string looser;                       // the trader's own limit is looser than the broker's
};

// Gathers the figures without writing anything. The optional fields stay empty where a figure does
// not apply, and the writers turn that into null, so the page can tell "none" from 0.
AccountFigures figures_for(const Engine& engine, long long aid, const SessionState& state, Instant now) {
  const Config& cfg = engine.config();
  AccountFigures f;
  f.aid = aid;
  f.state = &state;
  f.name = engine.account_name(aid);
  // Rules and overrides are looked up by display name, not by id, so accounts that share a name
  // share an override.
  f.rules = cfg.rules_for(f.name);
  f.overridden = cfg.override_key_for(f.name).has_value();
  // The share counts losses only and is not capped: with a limit of 1000, a day at -250 gives
  // 25.0, one at -1200 gives 120.0, and a day in profit gives 0.
  const double limit = f.rules.daily_loss_limit;
  // A limit of 0 or less switches the loss checks off, so there is no share to show.
  f.loss_pct = limit > 0 ? one_decimal(std::max(0.0, -state.realized_pnl) / limit * 100) : 0.0;
  f.week = engine.week_pnl(state);
  // Without a weekly limit the share stays empty, unlike the daily one, which then reads 0.
  if (f.rules.weekly_loss_limit > 0) {
    f.week_pct = one_decimal(std::max(0.0, -f.week.pnl) / f.rules.weekly_loss_limit * 100);
  }
  if (auto row = cockpit::match_risk(cfg.account_risks, f.name, aid)) {
    f.risk = cockpit::risk_of(*row, state.realized_pnl, state.peak_pnl, state.cash_balance);
  }
  // A cooldown that has run out leaves 0, and so does its last fraction of a second, since
  // whole_seconds cuts it off.
  if (state.cooldown_until && *state.cooldown_until > now) f.cooldown_left = whole_seconds(now, *state.cooldown_until);
  f.positions = open_positions(engine, state);
  f.open_pnl = state.open_pnl_now();
  // The distance and the looser text are worked out only for an account with a broker entry;
  // otherwise the whole broker object is null later.
  if (auto it = engine.broker.find(aid); it != engine.broker.end()) {
    f.broker_acct = &it->second;
    f.broker = engine.broker_distance(aid, state);
    f.looser = engine.looser_text(aid, state);
  }
  return f;
}

// Writes the share as it stands, without the rounding to cents that optional_number does.
template <class Out>
void percent(Out& out, std::optional<double> pct) {
  pct ? out.value(*pct) : out.null();
}

template <class Out>
void risk_object(Out& out, const std::optional<cockpit::Risk>& risk) {
  // The caller has already written the key, so something must follow it: returning without the
  // null would leave a key with no value.
  if (!risk) return out.null();
  out.begin_object();
  out.key("start_balance").value(risk->start_balance);
  out.key("balance").value(risk->balance);
  out.key("to_drawdown").value(risk->to_drawdown);
  out.key("dd_pct");
  percent(out, risk->dd_pct);
  out.key("to_payout").value(risk->to_payout);
  out.key("payout_pct");
  percent(out, risk->payout_pct);
  out.key("trailing").value(risk->trailing);
  out.end_object();
}

template <class Out>
void optional_number(Out& out, std::optional<double> v) {
  // Rounding happens here, on the way out, so the comparisons made on the figures still use the
  // full value.
  v ? out.value(cents_of(*v)) : out.null();
}

// What the broker itself enforces on the account, measured against its day; null when it named nothing.
template <class Out>
void broker_object(Out& out, const AccountFigures& f) {
  if (f.broker_acct == nullptr) return out.null();
  // An account can have a broker entry without a distance; a default one then stands in, so that
  // the object keeps the same members.
  const BrokerDistance d = f.broker.value_or(BrokerDistance{});
  const auto& limits = f.broker_acct->limits;
  const auto& margin = f.broker_acct->margin;
  out.begin_object();
  out.key("daily_auto_liq");
  optional_number(out, d.daily_auto_liq);
  out.key("to_auto_liq");
  optional_number(out, d.to_auto_liq);
  out.key("trailing_drawdown");
  optional_number(out, d.trailing_drawdown);
  out.key("trailing_mode");
  limits && limits->trailing_max_drawdown_mode ? out.value(*limits->trailing_max_drawdown_mode) : out.null();
  out.key("trailing_threshold");
  optional_number(out, d.trailing_threshold);
  out.key("to_trailing");
  optional_number(out, d.to_trailing);
  out.key("net_liq");
  optional_number(out, f.state->net_liq);
  out.key("auto_liq_level");
  optional_number(out, margin ? margin->auto_liq_level : std::nullopt);
  out.key("liq_only_level");
  optional_number(out, margin ? margin->liq_only_level : std::nullopt);
  out.key("looser");
  f.looser.empty() ? out.null() : out.value(f.looser);
  out.end_object();
}

// Needs figures whose state pointer is set. It does no limit arithmetic of its own, which keeps
// the block in step with the roll-up and the breach built from the same figures.
template <class Out>
void account_block(Out& out, const AccountFigures& f, Instant now) {
  const SessionState& s = *f.state;
  out.begin_object();
  out.key("aid").value(f.aid);
  out.key("name").value(f.name);
  out.key("pnl").value(s.realized_pnl);
  // The daily limit appears here and again among the limits below; both come from the account's
  // effective rules and not from the global ones.
  out.key("loss_limit").value(f.rules.daily_loss_limit);
  out.key("loss_pct").value(f.loss_pct);
  out.key("limits");
  rule_values(out, f.rules);
  out.key("balance");
  s.cash_balance ? out.value(*s.cash_balance) : out.null();
  out.key("last_fill").value(s.last_fill_desc);
  out.key("last_fill_ago_s");
  s.last_trade_ts ? out.value(whole_seconds(*s.last_trade_ts, now)) : out.null();
  out.key("trades").value(s.trades_today);
  out.key("streak").value(s.consecutive_losses);
  out.key("cooldown_left_s").value(f.cooldown_left);
  out.key("week_pnl").value(cents_of(f.week.pnl));
  out.key("week_pct");
  percent(out, f.week_pct);
  out.key("risk");
  risk_object(out, f.risk);
  out.key("positions").begin_array();
  position_entries(out, f.positions, f.name);
  out.end_array();
  out.key("open_pnl");
  optional_number(out, f.open_pnl);
  out.key("open_age_s");
  // The clamp keeps a reading stamped slightly after now from showing a negative age.
  s.open_read_at ? out.value(std::max(0LL, whole_seconds(*s.open_read_at, now))) : out.null();
  out.key("broker");
  broker_object(out, f);
  out.end_object();
}

struct Totals {
  double pnl = 0;
  long long trades = 0;
};

// Sums over all the accounts, including blank ones.
Totals totals_of(const std::vector<AccountFigures>& figures) {
  Totals t;
  for (const auto& f : figures) {
    t.pnl += f.state->realized_pnl;
    t.trades += f.state->trades_today;
  }
  return t;
}

// The week over every account: P&L summed, the limit when all accounts share one, the highest share used.
template <class Out>
void week_summary(Out& out, const std::vector<AccountFigures>& figures) {
  // The sum covers every account, but the share is that of the worst one: accounts at 40.0 and
  // 85.0 show 85.0. Accounts without a weekly limit add to the sum and not to the share.
  double pnl = 0;
  std::optional<double> pct;
  for (const auto& f : figures) {
    pnl += f.week.pnl;
    if (f.week_pct && (!pct || *f.week_pct > *pct)) pct = f.week_pct;
  }
  // The test for an empty list comes first because the comparison reads the first element.
  const bool shared = !figures.empty() && std::all_of(figures.begin(), figures.end(), [&](const AccountFigures& f) {
    return f.rules.weekly_loss_limit == figures[0].rules.weekly_loss_limit;
  });
  out.key("week").begin_object();
  out.key("pnl").value(cents_of(pnl));
  out.key("limit");
  // A shared limit of 0 means the rule is off and is shown as null, just like limits that differ.
  shared && figures[0].rules.weekly_loss_limit > 0 ? out.value(figures[0].rules.weekly_loss_limit) : out.null();
  out.key("pct");
  percent(out, pct);
  out.end_object();
}

// Rolls all accounts into one block. P&L, trades and open P&L are sums, loss share, streak and
// cooldown are maxima, and the risk and broker parts are copied whole from the one account closest
// to trouble, whose name is given beside them.
template <class Out>
void agg(Out& out, const std::vector<AccountFigures>& figures, const Totals& totals) {
  double loss_pct = 0;
  long long streak = 0;
  long long cooldown = 0;
  const AccountFigures* cooldown_acct = nullptr;
  const AccountFigures* risk_acct = nullptr;
  const AccountFigures* broker_acct = nullptr;
  // Starts empty and not at 0, so the sum stays null until at least one account has a reading;
  // accounts without one are skipped.
  std::optional<double> open_pnl;
  for (const auto& f : figures) {
    if (f.open_pnl) open_pnl = open_pnl.value_or(0.0) + *f.open_pnl;
    // The account nearest the broker's daily auto-liquidation; else the first the broker limits.
    if (f.broker_acct != nullptr) {
      const auto away = [](const AccountFigures* a) { return a->broker ? a->broker->to_auto_liq : std::nullopt; };
      // The first account with a broker entry takes the place. A later one replaces it only with a
      // known distance, and only if the holder has none or is further away. With distances of
      // none, 500 and 300 in turn, the place passes from the first to the second to the third.
      if (broker_acct == nullptr || (away(&f) && (!away(broker_acct) || *away(&f) < *away(broker_acct)))) {
        broker_acct = &f;
      }
    }
    loss_pct = std::max(loss_pct, f.loss_pct);
    streak = std::max(streak, f.state->consecutive_losses);
    // Strictly more: on a tie the lower account id (visited first) keeps the place.
    if (f.cooldown_left > cooldown) {
      cooldown = f.cooldown_left;
      cooldown_acct = &f;
    }
    // The smallest amount left to the drawdown wins, in dollars and not in percent; on a tie the
    // lower id stays.
    if (f.risk && (risk_acct == nullptr || f.risk->to_drawdown < risk_acct->risk->to_drawdown)) risk_acct = &f;
  }
  out.begin_object();
  out.key("pnl").value(totals.pnl);
  out.key("loss_pct").value(loss_pct);
  out.key("trades").value(totals.trades);
  out.key("streak").value(streak);
  out.key("cooldown_left_s").value(cooldown);
  out.key("cooldown_acct");
  cooldown_acct != nullptr ? out.value(cooldown_acct->name) : out.null();
  out.key("positions").begin_array();
  for (const auto& f : figures) position_entries(out, f.positions, f.name);
  out.end_array();
  out.key("risk");
  risk_object(out, risk_acct != nullptr ? risk_acct->risk : std::nullopt);
  out.key("risk_acct");
  risk_acct != nullptr ? out.value(risk_acct->name) : out.null();
  week_summary(out, figures);
  out.key("limits").begin_object();
  for (std::size_t i = 0; i < ALL_RULE_FIELD_NAMES.size(); ++i) {
    out.key(ALL_RULE_FIELD_NAMES[i]);
    const auto field = ALL_RULE_FIELD_NAMES[i];
    // Decided rule by rule: a rule on which the accounts differ is null, while the others still
    // show their common value. With no accounts every rule is null.
    const bool shared = !figures.empty() && std::all_of(figures.begin(), figures.end(), [&](const AccountFigures& f) {
      return f.rules.get(field) == figures[0].rules.get(field);
    });
    shared ? rule_field(out, figures[0].rules, i) : out.null();
  }
  out.end_object();
  out.key("open_pnl");
  optional_number(out, open_pnl);
  out.key("broker");
  broker_acct != nullptr ? broker_object(out, *broker_acct) : out.null();
  out.key("broker_acct");
  broker_acct != nullptr ? out.value(broker_acct->name) : out.null();
  out.end_object();
}

// A spent week outranks a spent day: it ends more than today.
template <class Out>
void breach(Out& out, const std::vector<AccountFigures>& figures, long long agg_trades) {
  const AccountFigures* week = nullptr;
  const AccountFigures* day = nullptr;
  for (const auto& f : figures) {
    // A share is already rounded to one decimal here, so 999.60 lost of 1000 is 99.96, becomes
    // 100.0 and counts as spent. Among several accounts the highest share wins, and the lower id
    // on a tie. A week_pct that is set implies a weekly limit above 0.
    if (f.week_pct && *f.week_pct >= 100 && (week == nullptr || *f.week_pct > *week->week_pct)) week = &f;
    if (f.loss_pct >= 100 && (day == nullptr || f.loss_pct > day->loss_pct)) day = &f;
  }
  if (week == nullptr && day == nullptr) return out.null();
  out.begin_object();
  if (week != nullptr) {
    out.key("account").value(week->name);
    out.key("pnl").value(cents_of(week->week.pnl));
    out.key("limit").value(week->rules.weekly_loss_limit);
    out.key("pct").value(*week->week_pct);
  } else {
    out.key("account").value(day->name);
    out.key("pnl").value(day->state->realized_pnl);
    out.key("limit").value(day->rules.daily_loss_limit);
    out.key("pct").value(day->loss_pct);
  }
  // The trades of all accounts together, not just of the one named above.
  out.key("trades").value(agg_trades);
  out.key("kind").value(week != nullptr ? "week" : "day");
  out.end_object();
}

// Global rules, then each named account in the order the names became known. Two accounts may share
// a display name: the name is one member, where it first came.
template <class Out>
void rules_payload(Out& out, const Engine& engine, const Config& cfg, const std::vector<AccountFigures>* figures) {
  // With figures at hand, the effective rules are taken from them; with a null pointer they are
  // worked out from the config here, which is how the settings replies use it.
  out.begin_object();
  for (std::size_t i = 0; i < ALL_RULE_FIELD_NAMES.size(); ++i) {
    out.key(ALL_RULE_FIELD_NAMES[i]);
    rule_field(out, cfg.rules, i);
  }
  out.key("accounts").begin_object();
  // The views point at the names held by the engine, so the account list must not change during
  // the loop.
  std::vector<std::string_view> written;
  written.reserve(engine.accounts.size());
  for (const auto& [aid, name] : engine.accounts) {
    if (std::find(written.begin(), written.end(), name) != written.end()) continue;
    written.push_back(name);
    const AccountFigures* known = nullptr;
    if (figures != nullptr) {
      // The binary search works because the figures are in ascending id order, while
      // engine.accounts is walked in an order of its own.
      auto it = std::lower_bound(figures->begin(), figures->end(), aid,
                                 [](const AccountFigures& f, long long id) { return f.aid < id; });
      if (it != figures->end() && it->aid == aid) known = &*it;
    }
    out.key(name).begin_object();
    out.key("effective");
    rule_values(out, known != nullptr ? known->rules : cfg.rules_for(name));
    out.key("overridden").value(known != nullptr ? known->overridden : cfg.override_key_for(name).has_value());
    out.end_object();
  }
  out.end_object();
  out.end_object();
}

// Uses the same member names that the structure endpoint reads, so the page can edit this object
// and send it back.
template <class Out>
void structure_payload(Out& out, const Config& cfg) {
  out.begin_object();
  out.key("session_windows").begin_array();
  for (const auto& w : cfg.session_windows) {
    out.begin_object();
    out.key("name").value(w.name);
    out.key("days").begin_array();
    for (int d : w.days) {
      // The check guards the table lookup: a day index outside 0 to 6 is left out.
      if (d >= 0 && d < 7) out.value(DAY_NAMES[d]);
    }
    out.end_array();
    out.key("start").value(hh_mm(w.start));
    out.key("end").value(hh_mm(w.end));
    // A window without a zone of its own gives empty text, which the reader of session windows
    // takes as no zone again.
    out.key("timezone").value(w.tz ? w.tz->name() : std::string());
    out.end_object();
  }
  out.end_array();
  // By prefix: a prefix listed twice is one member, where it first came, with its last value.
  out.key("instruments").begin_object();
  const auto& inst = cfg.instruments;
  // The forward search finds out whether the prefix was already written, and the backward one
  // finds its last value. The list ES 50, NQ 20, ES 25 is written as ES 25, NQ 20. The backward
  // search can't come up empty, since the entry matches itself.
  for (auto it = inst.begin(); it != inst.end(); ++it) {
    const auto same = [&](const auto& e) { return e.first == it->first; };
    if (std::any_of(inst.begin(), it, same)) continue;
    out.key(it->first).value(std::find_if(inst.rbegin(), inst.rend(), same)->second);
  }
  out.end_object();
  out.key("accounts").begin_array();
  for (const auto& r : cfg.account_risks) {
    out.begin_object();
    out.key("match").value(r.match);
    out.key("start_balance").value(r.start_balance);
    out.key("max_drawdown").value(r.max_drawdown);
    out.key("trailing").value(r.trailing);
    out.key("profit_target").value(r.profit_target);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

template <class Out>
void coach_payload(Out& out, const Config& cfg) {
  // Unknown texts read as the defaults, the same way the rules engine reads them.
  const bool tone_known = cfg.tone == "firm" || cfg.tone == "blunt" || cfg.tone == "brutal";
  const bool edge_known = cfg.edge == "off" || cfg.edge == "soft" || cfg.edge == "strong";
  // Falls back to 100 when whole_number yields nothing.
  const long long opacity = whole_number(cfg.opacity).value_or(100);
  out.begin_object();
  out.key("tone").value(tone_known ? std::string_view(cfg.tone) : std::string_view("blunt"));
  // Goes out as speak, the name api_coach reads, although the config calls it voice.
  out.key("speak").value(cfg.alerts.voice);
  out.key("opacity").value(opacity);
  out.key("edge").value(edge_known ? std::string_view(cfg.edge) : std::string_view("soft"));
  out.end_object();
}

// Adds its members to the object the caller has open, so it writes no braces of its own. It is
// used when there is no history to ask.
template <class Out>
void empty_stats(Out& out) {
  out.key("streak").value(0);
  out.key("best").value(0);
  out.key("clean_days").value(0);
  out.key("traded_days").value(0);
  out.key("recent").begin_array();
  out.end_array();
}

// Compact rows: the curve is [t, aid, account P&L, all P&L], a mark [t, aid, severity].
template <class Out>
void curve_payload(Out& out, const DayCurve& c) {
  out.begin_object();
  // A curve without a span has null here, so a reader must check before taking the two ends.
  out.key("span");
  if (c.span) {
    out.begin_array();
    out.value(c.span->first);
    out.value(c.span->second);
    out.end_array();
  } else {
    out.null();
  }
  out.key("now");
  c.now ? out.value(*c.now) : out.null();
  out.key("points").begin_array();
  for (const auto& p : c.points) {
    out.begin_array();
    out.value(p.t);
    out.value(p.aid);
    out.value(p.acct_pnl);
    out.value(p.all_pnl);
    out.end_array();
  }
  out.end_array();
  out.key("marks").begin_array();
  for (const auto& m : c.marks) {
    out.begin_array();
    out.value(m.t);
    out.value(m.aid);
    out.value(m.severity);
    out.end_array();
  }
  out.end_array();
  out.end_object();
}

// The last recorded days as [date, pnl, trades, breaks]; clean follows from the last two.
template <class Out>
void days_payload(Out& out, const SessionHistory* history) {
  out.begin_array();
  // Without a history the list is empty, not null.
  if (history != nullptr) {
    for (const DayRecord* d : recent_days(*history)) {
      out.begin_array();
      out.value(d->date);
      out.value(d->pnl);
      out.value(d->trades);
      out.value(d->rule_breaks);
      out.end_array();
    }
  }
  out.end_array();
}

// 0 to 3 rule breaks give A to D and 4 or more give F. A day without trades has no grade, and the
// null pointer becomes a JSON null. The count indexes the table, so it must not be negative.
const char* grade_for(long long trades, long long breaks) {
  if (trades == 0) return nullptr;
  static constexpr const char* GRADES[] = {"A", "B", "C", "D"};
  return breaks < 4 ? GRADES[breaks] : "F";
}

// Writes the alert feed and the fill tape: the entries as trees, or, for text, as they were
// serialized when they came in.
void ring(JsonTree& out, const FeedRing& entries, std::size_t limit) {
  out.begin_array();
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) out.value(entries[i]);
  out.end_array();
}

// Chosen by overload when the output is text. Copying the stored text saves serializing every
// entry again on each push.
void ring(JsonText& out, const FeedRing& entries, std::size_t limit) {
  out.begin_array();
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    const std::string& text = entries.text(i);
    // No text: the entry is not UTF-8, and the value's own dump refuses it as a whole dump would.
    text.empty() ? out.value(entries[i]) : out.raw(text);
  }
  out.end_array();
}

// About the bytes a push writes, to grow the text once.
std::size_t text_size_hint(const StateSources& src) {
  // Only a guess for reserve: too low costs another allocation, never a wrong result. An account
  // with both a name and a state counts twice, so three such accounts give 4096 + 6 * 1024 = 10240
  // bytes before the feeds. The extra byte per entry is for the comma.
  std::size_t bytes = 4096 + 1024 * (src.engine.accounts.size() + src.engine.states.size());
  for (std::size_t i = 0; i < src.alerts.size() && i < ALERT_RING_SIZE; ++i) bytes += src.alerts.text(i).size() + 1;
  for (std::size_t i = 0; i < src.fills.size() && i < FILL_RING_SIZE; ++i) bytes += src.fills.text(i).size() + 1;
  return bytes;
}

// Writes the whole message. All the figures are gathered first and the output starts only
// afterwards, so the parts agree with one another.
template <class Out>
void message(Out& out, const StateSources& src) {
  const Engine& engine = src.engine;
  const Config& cfg = src.cfg;
  const bool live = src.mode == "live";

  // Read once and handed to every part, so that ages and cooldowns in one message refer to the
  // same moment.
  const Instant now = server_now(src.mode, src.sim_ts, src.wall_now);
  const SessionWindow* window = engine.window_for(now);

  const std::vector<long long> ids = known_accounts(engine);
  // A deque keeps its elements in place when it grows at the end. The figures hold pointers to
  // these states, which a growing vector would leave dangling.
  std::deque<SessionState> blanks;  // accounts named but without a state are shown from an empty one
  std::vector<AccountFigures> figures;
  figures.reserve(ids.size());
  for (long long aid : ids) {
    const SessionState* s = engine.states.find(aid);
    if (s == nullptr) s = &blanks.emplace_back(aid);
    figures.push_back(figures_for(engine, aid, *s, now));
  }
  const Totals totals = totals_of(figures);

  const std::string_view conn_state = live ? src.conn_state : "replay";
  const std::string_view conn_detail = live ? src.conn_detail : "";
  // Connected, but no account has arrived yet: the zero totals of this phase say nothing about the
  // day, so they are kept out of the history below.
  const bool syncing = conn_state == "connected" && ids.empty();

  // The day is the newest one found in any state; the calendar date in the configured zone is used
  // only when no state has a day.
  std::optional<date::year_month_day> latest;
  for (const auto& s : engine.states) {
    if (s.day && (!latest || *s.day > *latest)) latest = s.day;
  }
  const std::string today = iso_date(latest.value_or(local_day(cfg.tz, now)));

  long long breaks_today = 0;
  // Breaks recorded on a day without a trade (a loss alert from a cash report alone) grade nothing.
  if (totals.trades != 0) {
    for (const auto& s : engine.states) breaks_today += static_cast<long long>(s.broken_rule_keys.size());
  }
  // Runs before stats is read below, so that the statistics include today. Without a day from a
  // state nothing is recorded, and the calendar fallback is for display only. When snapshot_text
  // falls back to the tree, this runs a second time with the same figures.
  if (src.history != nullptr && !syncing && !ids.empty() && latest) {
    src.history->observe(today, totals.trades, totals.pnl, breaks_today);
  }

  out.begin_object();
  out.key("mode").value(src.mode);
  out.key("env").value(cfg.environment);
  out.key("conn").begin_object();
  out.key("state").value(conn_state);
  out.key("detail").value(conn_detail);
  // Both feed members are left out when there is no feed text, so a reader must allow for their
  // absence.
  if (!src.conn_feed.empty()) {
    out.key("feed").value(src.conn_feed);
    out.key("feed_reason").value(src.conn_feed_reason);
  }
  out.end_object();
  out.key("syncing").value(syncing);
  out.key("discipline").begin_object();
  if (src.history != nullptr) {
    const ojson stats = src.history->stats(today);
    // The members are copied one by one into the open object, so the statistics sit beside today,
    // days and grade and not one level deeper.
    for (const auto& item : stats.items()) out.key(item.key()).value(item.value());
  } else {
    empty_stats(out);
  }
  out.key("today").value(today);
  out.key("days");
  days_payload(out, src.history);
  out.key("breaks_today").value(breaks_today);
  // A day without trades is not clean, although it has no breaks either.
  out.key("clean_today").value(breaks_today == 0 && totals.trades > 0);
  out.key("grade");
  const char* grade = grade_for(totals.trades, breaks_today);
  grade != nullptr ? out.value(grade) : out.null();
  out.end_object();
  out.key("rules");
  rules_payload(out, engine, cfg, &figures);
  out.key("structure");
  structure_payload(out, cfg);
  out.key("autostart").value(src.autostart);
  out.key("snooze_left_s").value(src.dispatcher != nullptr ? src.dispatcher->snooze_left_s() : 0.0);
  out.key("snoozes_used").value(src.dispatcher != nullptr ? src.dispatcher->snoozes_used() : 0);
  out.key("version").value(HALVORA_VERSION);
  // Waits until an account is known, so onboarding is not asked for while the account list is
  // still empty.
  out.key("needs_onboarding").value(!src.onboarded && !ids.empty());
  out.key("breach");
  breach(out, figures, totals.trades);
  out.key("coach");
  coach_payload(out, cfg);
  out.key("sync_age");
  // Measured on the wall clock even in a replay, unlike the ages that use now.
  src.last_sync ? out.value(duration<double>(src.wall_now - *src.last_sync).count()) : out.null();
  // How long ago the newest open P&L was read, on the clock the rules judge by.
  std::optional<Instant> open_read;
  for (const auto& s : engine.states) {
    if (s.open_read_at && (!open_read || *s.open_read_at > *open_read)) open_read = s.open_read_at;
  }
  out.key("open_age");
  open_read ? out.value(std::max(0.0, duration<double>(now - *open_read).count())) : out.null();
  // The settings panel's field for how often the open P&L is read.
  out.key("open_risk_seconds").value(cfg.open_risk_seconds);
  out.key("now").value(iso_time(now));
  out.key("tz").value(cfg.tz.name());
  out.key("loss_limit").value(cfg.rules.daily_loss_limit);
  out.key("max_trades").value(cfg.rules.max_trades_per_day);
  out.key("max_consec").value(cfg.rules.max_consecutive_losses);
  out.key("max_contracts").value(cfg.rules.max_contracts);
  out.key("window");
  window != nullptr ? out.value(window->name) : out.null();
  out.key("accounts").begin_array();
  // In ascending id order, the same order agg visits them in.
  for (const auto& f : figures) account_block(out, f, now);
  out.end_array();
  out.key("agg");
  agg(out, figures, totals);
  out.key("curve");
  // Uses the same day as the today member, so the curve and the date shown above it belong
  // together.
  curve_payload(out, day_curve(engine, cfg.tz, latest.value_or(local_day(cfg.tz, now)), now));
  out.key("alerts");
  ring(out, src.alerts, ALERT_RING_SIZE);
  out.key("fills");
  ring(out, src.fills, FILL_RING_SIZE);
  out.end_object();
}

}  // namespace

// In live mode a simulated time is ignored even if one is set. In the other modes the wall clock
// serves until there is a simulated time.
Instant server_now(std::string_view mode, std::optional<Instant> sim_ts, Instant wall_now) {
  if (mode == "live") return wall_now;
  return sim_ts.value_or(wall_now);
}

std::string iso_time(Instant t) {
  const auto whole = std::chrono::floor<seconds>(t);
  // What is left after the whole second, in the ticks of Instant. It is padded to six digits, so
  // 5000 becomes .005000, and left out entirely when 0. The zone suffix is fixed text, which is
  // right only for a time in UTC.
  const auto micros = (t - whole).count();
  std::string out = date::format("%FT%T", whole);
  if (micros != 0) out += fmt::format(".{:06}", micros);
  out += "+00:00";
  return out;
}

// Stamped with the time of receipt passed in, whereas a fill below carries its own time.
ojson alert_entry(const Alert& alert, Instant received) {
  return ojson{{"ts", iso_time(received)},
               {"severity", alert.severity},
               {"rule", alert.rule},
               {"message", alert.message},
               {"account", alert.account}};
}

// The id goes along with the name because two accounts may share a display name.
ojson fill_entry(const Fill& fill, const Engine& engine) {
  return ojson{{"ts", iso_time(fill.ts)},
               {"sym", engine.symbol(fill.contract_id)},
               {"action", fill.action},
               {"qty", fill.qty},
               {"price", fill.price},
               {"acct", engine.account_name(fill.account_id)},
               {"aid", fill.account_id}};
}

// The shared writer leaves out the array, so it is opened and closed here.
ojson positions_for(const Engine& engine, long long aid, const SessionState& state) {
  JsonTree out;
  out.begin_array();
  position_entries(out, open_positions(engine, state), engine.account_name(aid));
  out.end_array();
  return out.done();
}

// Works out the figures for this one account afresh, and so gives the same block that a full
// message built at the same now would hold.
ojson account_block(const Engine& engine, long long aid, const SessionState& state, Instant now) {
  JsonTree out;
  account_block(out, figures_for(engine, aid, state, now), now);
  return out.done();
}

// Passes no figures, so the rules are read from the config at this moment and a change just made
// is already in the reply.
ojson rules_payload(const Engine& engine, const Config& cfg) {
  JsonTree out;
  rules_payload(out, engine, cfg, nullptr);
  return out.done();
}

ojson structure_payload(const Config& cfg) {
  JsonTree out;
  structure_payload(out, cfg);
  return out.done();
}

ojson coach_payload(const Config& cfg) {
  JsonTree out;
  coach_payload(out, cfg);
  return out.done();
}

// The text is made before the entry is moved into the ring, as nothing would be left to serialize
// afterwards. When dump throws, the text stays empty, which is the sign ring looks for.
void FeedRing::push_front(ojson entry) {
  std::string text;
  try {
    text = entry.dump();
  } catch (const nlohmann::json::type_error&) {
    // Not UTF-8: left to the message, which refuses it as a whole dump would.
  }
  entries_.push_front(Entry{std::move(entry), std::move(text)});
}

// Builds the message as a tree, for callers that need the values and not the text.
ojson snapshot(const StateSources& src) {
  JsonTree out;
  message(out, src);
  return out.done();
}

// The direct way to the text, without building a tree for the whole message. The output writes
// into the reserved string, which is returned only if everything in it was valid.
std::string snapshot_text(const StateSources& src) {
  std::string text;
  text.reserve(text_size_hint(src));
  JsonText out(text);
  message(out, src);
  // Text that is not UTF-8 somewhere: the tree's own dump refuses it with the library's error.
  if (!out.ok()) return snapshot(src).dump();
  return text;
}

}  // namespace halvora
