#include "dashboard/state.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <date/date.h>
#include <fmt/format.h>

#include "alerts/dispatcher.h"
#include "engine/cockpit.h"
#include "engine/history.h"
#include "platform/numbers.h"

#ifndef HALVORA_VERSION_TEXT
#define HALVORA_VERSION_TEXT "0.1.0"
#endif

namespace halvora {

const std::string_view HALVORA_VERSION = HALVORA_VERSION_TEXT;

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::seconds;

// One decimal, half to even (the default rounding mode).
double one_decimal(double v) { return std::nearbyint(v * 10) / 10; }

// Whole seconds from `from` to `to`, fraction cut off.
long long whole_seconds(Instant from, Instant to) { return duration_cast<seconds>(to - from).count(); }

// Builds an object member by member. The message is rebuilt every second, and an initializer list
// first makes every member a two-element array, which doubles its allocations.
class Obj {
 public:
  explicit Obj(std::size_t members) : v_(ojson::object()) { map().reserve(members); }
  /// Keys are distinct by construction, so no look-up before appending.
  Obj& operator()(std::string_view key, ojson value) {
    map().emplace_back(key, std::move(value));
    return *this;
  }
  ojson done() { return std::move(v_); }

 private:
  ojson::object_t& map() { return v_.get_ref<ojson::object_t&>(); }
  ojson v_;
};

ojson rule_values(const Rules& r) {
  return Obj(6)("daily_loss_limit", r.daily_loss_limit)("max_trades_per_day", r.max_trades_per_day)(
             "max_consecutive_losses", r.max_consecutive_losses)("cooldown_minutes", r.cooldown_minutes)(
             "revenge_window_seconds", r.revenge_window_seconds)("max_contracts", r.max_contracts)
      .done();
}

std::string hh_mm(const TimeOfDay& t) { return fmt::format("{:02}:{:02}", t.hour, t.minute); }

std::string iso_date(const date::year_month_day& d) { return date::format("%F", d); }

// The calendar date of the instant in the zone.
date::year_month_day local_day(const TimeZone& tz, Instant t) {
  const auto days = std::chrono::floor<std::chrono::days>(tz.to_local(t).time_since_epoch()).count();
  return date::year_month_day{date::sys_days{date::days{days}}};
}

// Union of named accounts and accounts with a state, ascending.
std::vector<long long> known_accounts(const Engine& engine) {
  std::set<long long> ids;
  for (const auto& [aid, name] : engine.accounts) ids.insert(aid);
  for (const auto& s : engine.states) ids.insert(s.account_id);
  return {ids.begin(), ids.end()};
}

// What the roll-up and the breach read of one account block, kept as plain values beside it: members
// of an ordered object are found by a linear scan, and a block has fourteen.
struct BlockFigures {
  std::string name;
  Rules rules;
  double pnl = 0;
  double loss_pct = 0;
  long long trades = 0;
  long long streak = 0;
  long long cooldown_left = 0;
  std::optional<double> to_drawdown;  // with a risk row
};

// One account's block, filling in its figures on the way.
ojson build_block(const Engine& engine, long long aid, const SessionState& state, Instant now, BlockFigures& fig) {
  fig.name = engine.account_name(aid);
  fig.rules = engine.config().rules_for(fig.name);
  fig.pnl = state.realized_pnl;
  const double limit = fig.rules.daily_loss_limit;
  // A limit of 0 or less switches the loss checks off, so there is no share to show.
  fig.loss_pct = limit > 0 ? one_decimal(std::max(0.0, -state.realized_pnl) / limit * 100) : 0.0;
  ojson risk = nullptr;
  if (auto row = cockpit::match_risk(engine.config().account_risks, fig.name, aid)) {
    risk = cockpit::compute(*row, state.realized_pnl, state.peak_pnl, state.cash_balance);
    if (!risk.is_null()) fig.to_drawdown = risk["to_drawdown"].get<double>();
  }
  fig.trades = state.trades_today;
  fig.streak = state.consecutive_losses;
  if (state.cooldown_until && *state.cooldown_until > now) {
    fig.cooldown_left = whole_seconds(now, *state.cooldown_until);
  }
  return Obj(14)
      ("aid", aid)
      ("name", fig.name)
      ("pnl", state.realized_pnl)
      ("loss_limit", limit)
      ("loss_pct", fig.loss_pct)
      ("limits", rule_values(fig.rules))
      ("balance", state.cash_balance ? ojson(*state.cash_balance) : ojson(nullptr))
      ("last_fill", state.last_fill_desc)
      ("last_fill_ago_s", state.last_trade_ts ? ojson(whole_seconds(*state.last_trade_ts, now)) : ojson(nullptr))
      ("trades", state.trades_today)
      ("streak", state.consecutive_losses)
      ("cooldown_left_s", fig.cooldown_left)
      ("risk", std::move(risk))
      ("positions", positions_for(engine, aid, state))
      .done();
}

ojson build_agg(const ojson& blocks, const std::vector<BlockFigures>& figures) {
  double pnl = 0;
  double loss_pct = 0;
  long long trades = 0;
  long long streak = 0;
  long long cooldown = 0;
  ojson cooldown_acct = nullptr;
  ojson positions = ojson::array();
  std::optional<std::size_t> risk_at;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const BlockFigures& f = figures[i];
    pnl += f.pnl;
    loss_pct = std::max(loss_pct, f.loss_pct);
    trades += f.trades;
    streak = std::max(streak, f.streak);
    // Strictly more: on a tie the lower account id (visited first) keeps the place.
    if (f.cooldown_left > cooldown) {
      cooldown = f.cooldown_left;
      cooldown_acct = f.name;
    }
    for (const auto& p : blocks[i]["positions"]) positions.push_back(p);
    if (f.to_drawdown && (!risk_at || *f.to_drawdown < *figures[*risk_at].to_drawdown)) risk_at = i;
  }
  Obj limits(RULE_FIELD_NAMES.size());
  for (auto field : RULE_FIELD_NAMES) {
    ojson shared = nullptr;
    if (!figures.empty()) {
      const double first = figures[0].rules.get(field);
      const bool same = std::all_of(figures.begin(), figures.end(),
                                    [&](const BlockFigures& f) { return f.rules.get(field) == first; });
      // Taken from the block, so that the value keeps its JSON type (whole or not).
      if (same) shared = blocks[0]["limits"][std::string(field)];
    }
    limits(field, std::move(shared));
  }
  return Obj(10)("pnl", pnl)("loss_pct", loss_pct)("trades", trades)("streak", streak)("cooldown_left_s", cooldown)(
             "cooldown_acct", std::move(cooldown_acct))("positions", std::move(positions))(
             "risk", risk_at ? blocks[*risk_at]["risk"] : ojson(nullptr))(
             "risk_acct", risk_at ? ojson(figures[*risk_at].name) : ojson(nullptr))("limits", limits.done())
      .done();
}

ojson build_breach(const std::vector<BlockFigures>& figures, long long agg_trades) {
  const BlockFigures* worst = nullptr;
  for (const auto& f : figures) {
    if (f.loss_pct >= 100 && (worst == nullptr || f.loss_pct > worst->loss_pct)) worst = &f;
  }
  if (worst == nullptr) return nullptr;
  return Obj(5)("account", worst->name)("pnl", worst->pnl)("limit", worst->rules.daily_loss_limit)(
             "pct", worst->loss_pct)("trades", agg_trades)
      .done();
}

ojson empty_stats() {
  return Obj(5)("streak", 0)("best", 0)("clean_days", 0)("traded_days", 0)("recent", ojson::array()).done();
}

ojson grade_for(long long trades, long long breaks) {
  if (trades == 0) return nullptr;
  static constexpr const char* GRADES[] = {"A", "B", "C", "D"};
  return breaks < 4 ? GRADES[breaks] : "F";
}

}  // namespace

Instant server_now(std::string_view mode, std::optional<Instant> sim_ts, Instant wall_now) {
  if (mode == "live") return wall_now;
  return sim_ts.value_or(wall_now);
}

std::string iso_time(Instant t) {
  const auto whole = std::chrono::floor<seconds>(t);
  const auto micros = (t - whole).count();
  std::string out = date::format("%FT%T", whole);
  if (micros != 0) out += fmt::format(".{:06}", micros);
  out += "+00:00";
  return out;
}

ojson alert_entry(const Alert& alert, Instant received) {
  return ojson{{"ts", iso_time(received)},
               {"severity", alert.severity},
               {"rule", alert.rule},
               {"message", alert.message},
               {"account", alert.account}};
}

ojson fill_entry(const Fill& fill, const Engine& engine) {
  return ojson{{"ts", iso_time(fill.ts)},
               {"sym", engine.symbol(fill.contract_id)},
               {"action", fill.action},
               {"qty", fill.qty},
               {"price", fill.price},
               {"acct", engine.account_name(fill.account_id)},
               {"aid", fill.account_id}};
}

ojson positions_for(const Engine& engine, long long aid, const SessionState& state) {
  ojson out = ojson::array();
  const std::string acct = engine.account_name(aid);
  auto add = [&](long long contract_id, long long net, double avg) {
    if (net == 0) return;
    out.push_back(Obj(4)("sym", engine.symbol(contract_id))("net", net)("avg", avg)("acct", acct).done());
  };
  // Once the broker reports on the account its figures are the truth; our books may lag them.
  if (state.broker_pnl || !state.live_positions.empty()) {
    for (const auto& [cid, pos] : state.live_positions) add(cid, pos.net, pos.avg);
  } else {
    for (const auto& [cid, book] : state.books) add(cid, book.net, book.avg_price);
  }
  return out;
}

ojson account_block(const Engine& engine, long long aid, const SessionState& state, Instant now) {
  BlockFigures figures;
  return build_block(engine, aid, state, now, figures);
}

ojson rules_payload(const Engine& engine, const Config& cfg) {
  ojson out = rule_values(cfg.rules);
  ojson accounts = ojson::object();
  accounts.get_ref<ojson::object_t&>().reserve(engine.accounts.size());
  // By key, not appended: two accounts may share a display name.
  for (const auto& [aid, name] : engine.accounts) {
    accounts[name] = Obj(2)("effective", rule_values(cfg.rules_for(name)))(
                         "overridden", cfg.override_key_for(name).has_value())
                         .done();
  }
  out["accounts"] = std::move(accounts);
  return out;
}

ojson structure_payload(const Config& cfg) {
  ojson windows = ojson::array();
  for (const auto& w : cfg.session_windows) {
    ojson days = ojson::array();
    for (int d : w.days) {
      if (d >= 0 && d < 7) days.push_back(DAY_NAMES[d]);
    }
    windows.push_back(Obj(5)("name", w.name)("days", std::move(days))("start", hh_mm(w.start))("end", hh_mm(w.end))(
                          "timezone", w.tz ? w.tz->name() : std::string())
                          .done());
  }
  ojson instruments = ojson::object();
  for (const auto& [prefix, mult] : cfg.instruments) instruments[prefix] = mult;
  ojson risks = ojson::array();
  for (const auto& r : cfg.account_risks) {
    risks.push_back(Obj(5)("match", r.match)("start_balance", r.start_balance)("max_drawdown", r.max_drawdown)(
                        "trailing", r.trailing)("profit_target", r.profit_target)
                        .done());
  }
  return Obj(3)("session_windows", std::move(windows))("instruments", std::move(instruments))(
             "accounts", std::move(risks))
      .done();
}

ojson coach_payload(const Config& cfg) {
  // Unknown texts read as the defaults, the same way the rules engine reads them.
  const bool tone_known = cfg.tone == "firm" || cfg.tone == "blunt" || cfg.tone == "brutal";
  const bool edge_known = cfg.edge == "off" || cfg.edge == "soft" || cfg.edge == "strong";
  const long long opacity = whole_number(cfg.opacity).value_or(100);
  return Obj(4)("tone", tone_known ? cfg.tone : std::string("blunt"))("speak", cfg.alerts.voice)(
             "opacity", opacity)("edge", edge_known ? cfg.edge : std::string("soft"))
      .done();
}

// The message; with `with_rings` false the feed and the tape are left as empty arrays (the text form
// writes them straight from the rings).
static ojson build_message(const StateSources& src, bool with_rings) {
  const Engine& engine = src.engine;
  const Config& cfg = src.cfg;
  const bool live = src.mode == "live";

  const Instant now = server_now(src.mode, src.sim_ts, src.wall_now);
  const SessionWindow* window = engine.window_for(now);

  const std::vector<long long> ids = known_accounts(engine);
  ojson blocks = ojson::array();
  std::vector<BlockFigures> figures(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (const SessionState* s = engine.states.find(ids[i])) {
      blocks.push_back(build_block(engine, ids[i], *s, now, figures[i]));
    } else {
      blocks.push_back(build_block(engine, ids[i], SessionState(ids[i]), now, figures[i]));
    }
  }

  ojson agg = build_agg(blocks, figures);
  const long long agg_trades = agg["trades"].get<long long>();
  ojson breach = build_breach(figures, agg_trades);
  const std::string conn_state = live ? std::string(src.conn_state) : "replay";
  const std::string conn_detail = live ? std::string(src.conn_detail) : std::string();
  const bool syncing = conn_state == "connected" && ids.empty();

  std::optional<date::year_month_day> latest;
  for (const auto& s : engine.states) {
    if (s.day && (!latest || *s.day > *latest)) latest = s.day;
  }
  const std::string today = iso_date(latest.value_or(local_day(cfg.tz, now)));

  long long breaks_today = 0;
  // Breaks recorded on a day without a trade (a loss alert from a cash report alone) grade nothing.
  if (agg_trades != 0) {
    for (const auto& s : engine.states) breaks_today += static_cast<long long>(s.broken_rule_keys.size());
  }

  if (src.history != nullptr && !syncing && !ids.empty() && latest) {
    src.history->observe(today, agg_trades, agg["pnl"].get<double>(), breaks_today);
  }
  ojson discipline = src.history != nullptr ? src.history->stats(today) : empty_stats();
  discipline["breaks_today"] = breaks_today;
  discipline["clean_today"] = breaks_today == 0 && agg_trades > 0;
  discipline["grade"] = grade_for(agg_trades, breaks_today);

  ojson alerts = ojson::array();
  ojson fills = ojson::array();
  if (with_rings) {
    for (std::size_t i = 0; i < src.alerts.size() && i < ALERT_RING_SIZE; ++i) alerts.push_back(src.alerts[i]);
    for (std::size_t i = 0; i < src.fills.size() && i < FILL_RING_SIZE; ++i) fills.push_back(src.fills[i]);
  }

  ojson sync_age = nullptr;
  if (src.last_sync) sync_age = duration<double>(src.wall_now - *src.last_sync).count();

  return Obj(26)
      ("mode", src.mode)
      ("env", cfg.environment)
      ("conn", Obj(2)("state", conn_state)("detail", conn_detail).done())
      ("syncing", syncing)
      ("discipline", std::move(discipline))
      ("rules", rules_payload(engine, cfg))
      ("structure", structure_payload(cfg))
      ("autostart", src.autostart)
      ("snooze_left_s", src.dispatcher != nullptr ? src.dispatcher->snooze_left_s() : 0.0)
      ("snoozes_used", src.dispatcher != nullptr ? src.dispatcher->snoozes_used() : 0)
      ("version", HALVORA_VERSION)
      ("needs_onboarding", !src.onboarded && !ids.empty())
      ("breach", std::move(breach))
      ("coach", coach_payload(cfg))
      ("sync_age", std::move(sync_age))
      ("now", iso_time(now))
      ("tz", cfg.tz.name())
      ("loss_limit", cfg.rules.daily_loss_limit)
      ("max_trades", cfg.rules.max_trades_per_day)
      ("max_consec", cfg.rules.max_consecutive_losses)
      ("max_contracts", cfg.rules.max_contracts)
      ("window", window != nullptr ? ojson(window->name) : ojson(nullptr))
      ("accounts", std::move(blocks))
      ("agg", std::move(agg))
      ("alerts", std::move(alerts))
      ("fills", std::move(fills))
      .done();
}

namespace {

// About the bytes dump_ring writes, to grow the message once.
std::size_t ring_text_size(const FeedRing& ring, std::size_t limit) {
  std::size_t bytes = 2;
  for (std::size_t i = 0; i < ring.size() && i < limit; ++i) bytes += ring.text(i).size() + 1;
  return bytes;
}

void dump_ring(std::string& out, const FeedRing& ring, std::size_t limit) {
  out += '[';
  for (std::size_t i = 0; i < ring.size() && i < limit; ++i) {
    if (i != 0) out += ',';
    const std::string& text = ring.text(i);
    // No text: the strict dump refuses the entry, and so must the message (the caller falls back).
    if (text.empty()) {
      out += ring[i].dump();
    } else {
      out += text;
    }
  }
  out += ']';
}

}  // namespace

void FeedRing::push_front(ojson entry) {
  std::string text;
  try {
    text = entry.dump();
  } catch (const nlohmann::json::type_error&) {
    // Not UTF-8: left to the message, which refuses it as a whole dump would.
  }
  entries_.push_front(Entry{std::move(entry), std::move(text)});
}

ojson snapshot(const StateSources& src) { return build_message(src, true); }

std::string snapshot_text(const StateSources& src) {
  // The rings are the last two members: dump the rest, then write the ring entries in place of the
  // empty arrays instead of copying 130 entries into the message first.
  static constexpr std::string_view EMPTY_TAIL = R"([],"fills":[]})";
  static constexpr std::string_view FILLS_KEY = R"(,"fills":)";
  std::string out = build_message(src, false).dump();
  out.resize(out.size() - EMPTY_TAIL.size());
  out.reserve(out.size() + ring_text_size(src.alerts, ALERT_RING_SIZE) + FILLS_KEY.size() +
              ring_text_size(src.fills, FILL_RING_SIZE) + 1);
  dump_ring(out, src.alerts, ALERT_RING_SIZE);
  out += FILLS_KEY;
  dump_ring(out, src.fills, FILL_RING_SIZE);
  out += '}';
  return out;
}

}  // namespace halvora
