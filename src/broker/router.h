#pragma once
// The single funnel from broker data into the rules engine: normalizes, processes, merges the
// alerts of one event, fires them and keeps the dashboard informed. Replay and live share it.

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/alert.h"
#include "events/events.h"

namespace halvora {

class Engine;
class AlertDispatcher;
class UiSink;

/// Snapshot lists in processing order: names, the broker's limits and order links first, broker cash
/// figures last.
inline constexpr std::array<std::string_view, 8> SNAPSHOT_KEYS = {
    "accounts", "contracts", "userAccountAutoLiqs", "marginSnapshots", "positions", "orders", "fills", "cashBalances"};

class Router {
 public:
  /// ui may be null (no dashboard).
  Router(Engine& engine, AlertDispatcher& dispatcher, UiSink* ui);

  /// Applies one whole-day snapshot; the first one only seeds state and fires nothing. An entity that
  /// cannot be normalized throws (a replay frame is wrong as a whole).
  void handle_snapshot(const nlohmann::json& snapshot);
  /// The same for a snapshot from the live broker poll. Every poll carries the whole day again, so an
  /// entity that cannot be normalized is skipped (warned about once, by kind and id) and the rest is
  /// applied: one odd record must not blind the trader for the rest of the day.
  void handle_live_snapshot(const nlohmann::json& snapshot);
  /// Applies one pushed broker message ({"e": "props", "d": {...}} and friends).
  void handle_message(const nlohmann::json& item);
  /// The same for a message from the live stream: an entity that cannot be read is skipped (warned
  /// about once, by kind and id), a "Deleted" change counts nothing, and an entity of an earlier
  /// trading day than the engine's is dropped; one of a later day moves the trading day first.
  void handle_live_message(const nlohmann::json& item);
  /// Merges the rule alerts one event raised into one, coach nudges after it.
  static std::vector<Alert> consolidate(std::vector<Alert> alerts);

  Engine& engine;
  AlertDispatcher& dispatcher;
  UiSink* ui;
  /// Told the account of every fill newly applied after the first snapshot (the live link reads the
  /// account's open P&L at once).
  std::function<void(long long account_id)> on_fill;
  bool seeded() const { return seeded_; }

 private:
  void _apply_snapshot(const nlohmann::json& snapshot, bool skip_bad);
  void _warn_skipped(const std::string& type, const nlohmann::json& entity, const char* why);
  /// Broker figures that could not be read count as unknown; each kind and account is warned about once.
  void _warn_unreadable(const Event& event);
  /// Whether an account has already applied this fill: every poll repeats the day's fills.
  bool _fill_known(const Event& event) const;
  /// Tells on_fill of a fill this event applied (not one seen before, not one left unattributed).
  void _after_event(const Event& event, bool known);
  /// Keeps the replay's clock: the time of the last event played. A recorded figure without a time of
  /// its own (a cash-balance snapshot, the broker's limits) takes that time instead of moving it.
  void _follow_clock(Event& event, const nlohmann::json& entity);

  bool seeded_ = false;
  std::optional<Instant> clock_;      // the last played event's time
  std::set<std::string> warned_bad_;  // "kind id" of entities already warned about
};

}  // namespace halvora
