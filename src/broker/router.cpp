/*
 * Turns broker snapshots and stream messages into engine events, and passes the alerts the engine
 * returns to the dispatcher. An entity is normalized, checked for unreadable figures and for a
 * fill already seen, processed, and its alerts are consolidated before they are fired. The first
 * snapshot only seeds the engine, so its alerts are dropped; later ones are judged like stream
 * traffic. Snapshots and messages each have a strict entry, which throws on bad input, and a live
 * one, which skips a bad entity with one warning. The paths share the engine's trade date, the
 * seeded flag and the set of warnings already given.
 */
#include "broker/router.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

#include "alerts/dispatcher.h"
#include "events/events.h"
#include "broker/ui_sink.h"
#include "engine/engine.h"
#include "platform/log.h"

namespace halvora {
namespace {

using json = nlohmann::json;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.router");
  return logger;
}

// The broker's entity type for a snapshot list: the key without its plural "s".
std::string entity_type_for(std::string_view key) {
  // The general rule would give "cashBalance" with a capital B, so this key needs its own answer;
  // "fills" simply becomes "fill".
  if (key == "cashBalances") return "cashbalance";
  return std::string(key.substr(0, key.size() - 1));
}

// An absent key and a value that is not an array both read as an empty list. The result refers
// into the snapshot, which must outlive it.
const json& list_at(const json& snapshot, std::string_view key) {
  static const json empty = json::array();
  auto it = snapshot.find(key);
  if (it == snapshot.end() || !it->is_array()) return empty;
  return *it;
}

// Oldest first by the timestamp text; entities without one first; ties keep their received order.
std::vector<const json*> sorted_by_timestamp(const json& list) {
  // Holds pointers into the list rather than copies, so the list must stay alive and unchanged
  // while the result is used.
  std::vector<const json*> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(&e);
  auto ts_of = [](const json* e) -> const std::string* {
    if (!e->is_object()) return nullptr;
    auto it = e->find("timestamp");
    if (it == e->end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  // Timestamps are compared as text, which is time order only while they share one format and
  // zone. Two entities without a timestamp compare as equal, which keeps the ordering valid for
  // the sort.
  std::stable_sort(out.begin(), out.end(), [&](const json* a, const json* b) {
    const std::string* ta = ts_of(a);
    const std::string* tb = ts_of(b);
    if (!ta) return tb != nullptr;
    if (!tb) return false;
    return *ta < *tb;
  });
  return out;
}

// An absent or null date means "not told" and gives nothing; a date that is present but malformed
// throws.
std::optional<date::year_month_day> parse_trade_date(const json& snapshot) {
  auto it = snapshot.find("trade_date");
  if (it == snapshot.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error("snapshot trade_date is not a date");
  const auto& text = it->get_ref<const std::string&>();
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // The extra %c catches trailing text: "2024-03-05" fills three fields, "2024-03-05T" fills four
  // and is refused. The length test refuses short forms such as "2024-3-5", which also fill three.
  if (std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3 || text.size() != 10) {
    throw std::runtime_error("snapshot trade_date is not a date: " + text);
  }
  const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  // The right shape is not enough: "2023-02-30" gets this far and is refused here.
  if (!ymd.ok()) throw std::runtime_error("snapshot trade_date is not a date: " + text);
  return ymd;
}

// A message's text form cut to at most n bytes without splitting a UTF-8 character.
std::string cut_utf8(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte left out. While it is a continuation byte the cut would fall inside a
  // character, so it moves back: "aé" (three bytes) cut to 2 gives "a".
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// A broker entity's tradeDate as a calendar date; nothing when absent or not a real date.
std::optional<date::year_month_day> entity_trade_date(const json& entity) {
  auto it = entity.find("tradeDate");
  if (it == entity.end() || !it->is_object()) return std::nullopt;
  auto part = [&](const char* key) -> std::optional<long long> {
    auto p = it->find(key);
    if (p == it->end() || !p->is_number_integer()) return std::nullopt;
    return p->get<long long>();
  };
  auto y = part("year"), m = part("month"), d = part("day");
  // The ranges are checked on the wide integers, before the casts below could wrap a huge value
  // into a plausible one. Day 31 of a short month passes here and is caught by ok().
  if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  const date::year_month_day ymd{date::year{static_cast<int>(*y)}, date::month{static_cast<unsigned>(*m)},
                                 date::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Whether the entity carries a time of its own; absent, null or empty text is none.
bool has_own_time(const json& entity) {
  auto it = entity.find("timestamp");
  return it != entity.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// Absent and null count as an empty object, but any other type throws, unlike list_at, which
// forgives a wrong type.
const json& member_or_empty_object(const json& obj, std::string_view key) {
  static const json empty = json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return empty;
  if (!it->is_object()) throw std::runtime_error(fmt::format("\"{}\" is not an object", key));
  return *it;
}

}  // namespace

Router::Router(Engine& engine_, AlertDispatcher& dispatcher_, UiSink* ui_)
    : engine(engine_), dispatcher(dispatcher_), ui(ui_) {}

// Merges the rule breaks in one batch of alerts into a single alert built around the most severe;
// other alerts pass through untouched.
std::vector<Alert> Router::consolidate(std::vector<Alert> alerts) {
  // A reached profit target is news, not a violation: it is never merged into one.
  auto is_rule = [](const Alert& a) {
    // The rule is the part of the key before '@', or the whole key when there is none. Coach
    // alerts are kept out whatever their key.
    return a.rule != "Coach" && Engine::is_break(std::string_view(a.key).substr(0, a.key.find('@')));
  };
  const auto n = std::count_if(alerts.begin(), alerts.end(), is_rule);
  if (n <= 1) return alerts;

  const Alert* worst = nullptr;
  std::string names;
  std::vector<std::string> part_keys;
  for (const auto& a : alerts) {
    if (!is_rule(a)) continue;
    // The strict comparison keeps the first of several equally severe alerts. The pointer stays
    // valid because nothing is moved out of the list until the merged alert is complete.
    if (!worst || severity_rank(a.severity) > severity_rank(worst->severity)) worst = &a;
    if (!names.empty()) names += ", ";
    for (char c : a.rule) names += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    part_keys.push_back(a.key);
  }

  // The account tag is lifted off so that it leads the merged text once: "[A1] Limit hit" becomes
  // "[A1] One trade, 2 violations — ... Limit hit".
  std::string prefix;
  std::string_view body = worst->message;
  if (!worst->account.empty()) {
    const std::string tag = "[" + worst->account + "] ";
    if (body.starts_with(tag)) {
      prefix = tag;
      body.remove_prefix(tag.size());
    }
  }

  Alert merged;
  merged.key = worst->key;
  merged.severity = worst->severity;
  merged.account = worst->account;
  merged.rule = fmt::format("{} rules broken", n);
  merged.voice = fmt::format("That trade just broke {} rules at once. {}", n, worst->voice);
  merged.message = fmt::format("{}One trade, {} violations — {}. {}", prefix, n, names, body);
  // Every part keeps its own repeat record, so a part never announced is not swallowed by the merge.
  merged.part_keys = std::move(part_keys);

  // The merged alert goes first; the rest follow in their received order.
  std::vector<Alert> out;
  out.push_back(std::move(merged));
  for (auto& a : alerts) {
    if (!is_rule(a)) out.push_back(std::move(a));
  }
  return out;
}

void Router::handle_snapshot(const json& snapshot) { _apply_snapshot(snapshot, false); }

// Warns once per type and id, so a bad record sent repeatedly does not fill the log. Entities
// without an id share "?", so only the first of each type is reported.
void Router::_warn_skipped(const std::string& type, const json& entity, const char* why) {
  std::string id = "?";
  if (entity.is_object()) {
    if (auto it = entity.find("id"); it != entity.end()) id = it->dump();
  }
  if (warned_bad_.insert(type + " " + id).second) {
    log()->warn("skipped a {} from the broker (id {}): {}", type, id, why);
  }
}

void Router::_warn_unreadable(const Event& event) {
  auto report = [&](const char* kind, long long account, const std::vector<std::string>& members) {
    if (members.empty()) return;
    // The key is the kind and the account, not the members: if other members become unreadable
    // later, no second warning follows.
    if (!warned_bad_.insert(fmt::format("{} of {}", kind, account)).second) return;
    std::string names;
    for (const auto& m : members) names += (names.empty() ? "" : ", ") + m;
    log()->warn("the broker's {} for account {} has unreadable {} — counted as unknown", kind, account, names);
  };
  if (const auto* u = std::get_if<OpenRiskUpdate>(&event)) report("cash-balance snapshot", u->account_id, u->bad_members);
  if (const auto* b = std::get_if<BrokerLimits>(&event)) report("auto-liquidation settings", b->account_id, b->bad_members);
  if (const auto* m = std::get_if<MarginUpdate>(&event)) report("margin snapshot", m->account_id, m->bad_members);
}

// Must be asked before engine.process, because afterwards a new fill's id may already be recorded
// and could not be told from a repeat. Without an on_fill callback the answer is not needed, and
// the search is skipped.
bool Router::_fill_known(const Event& event) const {
  const auto* f = std::get_if<Fill>(&event);
  if (f == nullptr || !on_fill) return false;
  return std::any_of(engine.states.begin(), engine.states.end(),
                     [&](const SessionState& s) { return s.seen_fill_ids.contains(f->fill_id); });
}

// Calls on_fill for a fill that is new, belongs to a real account and arrived outside seeding. It
// must run after engine.process, since it also requires that the engine recorded the fill's id.
void Router::_after_event(const Event& event, bool known) {
  const auto* f = std::get_if<Fill>(&event);
  if (f == nullptr || !on_fill || engine.seeding || known || f->account_id == 0) return;
  const SessionState* s = engine.states.find(f->account_id);
  if (s != nullptr && s->seen_fill_ids.contains(f->fill_id)) on_fill(f->account_id);
}

// Only handle_message calls this, and before processing, so the engine sees the adjusted time. The
// live path leaves times as normalized.
void Router::_follow_clock(Event& event, const json& entity) {
  // The broker's figures are read on demand and carry no time: read "now" on the replay's clock, they
  // take the last event's time, so they neither jump the dashboard's clock to the wall clock nor move
  // the trading day. Before any timed event there is no such clock, and the read stays stamped now.
  if (!has_own_time(entity)) {
    if (auto* u = std::get_if<OpenRiskUpdate>(&event); u && clock_) u->ts = *clock_;
    if (auto* b = std::get_if<BrokerLimits>(&event)) b->ts.reset();
    if (auto* m = std::get_if<MarginUpdate>(&event)) m->ts.reset();
  }
  // The clock takes the latest event's time, not the greatest, so an event with an earlier time
  // moves it back.
  if (auto ts = event_ts(event)) clock_ = *ts;
}

void Router::handle_live_snapshot(const json& snapshot) { _apply_snapshot(snapshot, true); }

void Router::_apply_snapshot(const json& snapshot, bool skip_bad) {
  if (!snapshot.is_object()) throw std::runtime_error("snapshot is not an object");
  // Once seeded, a snapshot without accounts is ignored whole: neither the trade date nor the
  // dashboard is touched. The first snapshot is accepted even when empty.
  if (seeded_ && list_at(snapshot, "accounts").empty()) return;

  const bool first = !seeded_;
  if (first) {
    std::string counts;
    for (auto key : SNAPSHOT_KEYS) {
      const auto& list = list_at(snapshot, key);
      if (list.empty()) continue;
      if (!counts.empty()) counts += ", ";
      counts += fmt::format("{}={}", key, list.size());
    }
    log()->info("snapshot received: {}", counts.empty() ? "empty" : counts);
  }

  // Set before any entity is processed, so they are all judged under the new day. Unlike a live
  // message, a snapshot may also move the date back.
  if (auto td = parse_trade_date(snapshot); td && td != engine.trade_date) {
    if (engine.trade_date) log()->info("broker trade date is now {}", date::format("%F", *td));
    engine.trade_date = td;
  }

  engine.seeding = first;
  // Clears the flag on every way out, including a throw, so that later events are not taken for
  // seeding.
  struct ClearSeeding {
    Engine& e;
    ~ClearSeeding() { e.seeding = false; }
  } clear_seeding{engine};

  for (auto key : SNAPSHOT_KEYS) {
    const auto& list = list_at(snapshot, key);
    if (list.empty()) continue;
    const std::string type = entity_type_for(key);
    std::vector<const json*> entities;
    // Fills and orders are replayed in time order; other lists keep the order received.
    if (key == "fills" || key == "orders") {
      entities = sorted_by_timestamp(list);
    } else {
      entities.reserve(list.size());
      for (const auto& e : list) entities.push_back(&e);
    }
    for (const json* entity : entities) {
      std::optional<Event> event;
      try {
        event = normalize_entity(type, *entity);
      } catch (const NormalizeError& e) {
        // In strict mode the error leaves at once, and entities already processed stay applied.
        if (!skip_bad) throw;
        _warn_skipped(type, *entity, e.what());
        continue;
      }
      if (!event) continue;
      _warn_unreadable(*event);
      const bool known = _fill_known(*event);
      auto alerts = engine.process(*event);
      _after_event(*event, known);
      if (first) continue;  // a restart does not announce again what was crossed earlier
      // Consolidation is per entity, so breaks caused by two different fills remain two alerts.
      for (const auto& a : consolidate(std::move(alerts))) dispatcher.fire(a);
    }
  }

  if (first) {
    // Set only after every entity went through: if the first snapshot throws, the next one seeds
    // again.
    seeded_ = true;
    const auto agg = engine.aggregate();
    log()->info("state seeded: {} account(s), day PnL ${}, {} trades", agg.accounts, agg.pnl_text(),
                agg.trades);
  }
  // The dashboard is refreshed once for the whole snapshot, not per entity.
  if (ui) {
    ui->note_sync();
    ui->push();
  }
}

void Router::handle_live_message(const json& item) {
  if (!item.is_object()) {
    log()->debug("stream: a message that is not an object was skipped");
    return;
  }
  const auto e_it = item.find("e");
  // Anything but "props" goes to handle_message, whose strict "props" branch is therefore not
  // reached from here.
  if (e_it == item.end() || *e_it != "props") {
    handle_message(item);
    return;
  }
  const auto d_it = item.find("d");
  if (d_it == item.end() || !d_it->is_object()) return;
  const json& d = *d_it;
  const auto type_it = d.find("entityType");
  const std::string type = type_it != d.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  if (auto ev = d.find("eventType"); ev != d.end() && *ev == "Deleted") {
    // A removed record takes nothing back that was judged; it only must not count again.
    log()->debug("stream: {} deleted — nothing to judge", type);
    return;
  }
  const auto entity_it = d.find("entity");
  static const json no_entity = json::object();
  const json& entity = entity_it != d.end() && entity_it->is_object() ? *entity_it : no_entity;

  // With the engine on 2024-03-05, an entity dated 03-04 is dropped and one dated 03-06 moves the
  // day on before it is judged. An entity without a date passes, and so does one arriving while
  // the engine has no date.
  if (auto day = entity_trade_date(entity)) {
    if (engine.trade_date && *day < *engine.trade_date) {
      log()->debug("stream: {} of an earlier trading day ({}) ignored", type, date::format("%F", *day));
      return;
    }
    if (engine.trade_date && *day > *engine.trade_date) {
      log()->info("broker trade date is now {}", date::format("%F", *day));
      engine.trade_date = day;
    }
  }
  std::optional<Event> event;
  try {
    event = normalize_entity(type, entity);
  } catch (const NormalizeError& e) {
    _warn_skipped(type, entity, e.what());
    return;
  }
  if (!event) return;
  _warn_unreadable(*event);
  const bool known = _fill_known(*event);
  // The dashboard notes the event before its alerts fire, and on_fill comes last.
  auto alerts = consolidate(engine.process(*event));
  if (ui) ui->note_event(*event);
  for (const auto& a : alerts) dispatcher.fire(a);
  _after_event(*event, known);
}

// The strict entry, also used by the replay, which turns an exception from here into an error
// naming the frame. It does not compare an entity's trade date with the engine's.
void Router::handle_message(const json& item) {
  if (!item.is_object()) throw std::runtime_error("message is not an object");
  const auto e_it = item.find("e");
  const std::string kind = (e_it != item.end() && e_it->is_string()) ? e_it->get<std::string>() : "";

  if (kind == "props") {
    const json& d = member_or_empty_object(item, "d");
    const json& entity = member_or_empty_object(d, "entity");
    std::string type;
    if (auto t = d.find("entityType"); t != d.end() && !t->is_null()) {
      if (!t->is_string()) throw std::runtime_error("\"entityType\" is not text");
      type = t->get<std::string>();
    }
    // A NormalizeError is not caught here and reaches the caller.
    auto event = normalize_entity(type, entity);
    if (!event) return;
    _follow_clock(*event, entity);
    _warn_unreadable(*event);
    const bool known = _fill_known(*event);
    auto alerts = consolidate(engine.process(*event));
    if (ui) ui->note_event(*event);
    for (const auto& a : alerts) dispatcher.fire(a);
    _after_event(*event, known);
  } else if (kind == "shutdown") {
    const auto d = item.find("d");
    log()->warn("server sent shutdown: {}", d == item.end() ? "null" : d->dump());
  } else if (kind == "clock") {
    // heartbeat; nothing to do
  } else {
    // Unknown messages may be long, so the log line keeps at most 120 bytes of them.
    log()->debug("unhandled message: {}", cut_utf8(item.dump(), 120));
  }
}

}  // namespace halvora
