#pragma once
// The single funnel from broker data into the rules engine: normalizes, processes, merges the
// alerts of one event, fires them and keeps the dashboard informed. Replay and live share it.

#include <array>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/alert.h"

namespace halvora {

class Engine;
class AlertDispatcher;
class UiSink;

/// Snapshot lists in processing order: names and order links first, broker cash figures last.
inline constexpr std::array<std::string_view, 6> SNAPSHOT_KEYS = {"accounts", "contracts", "positions",
                                                                   "orders",   "fills",     "cashBalances"};

class Router {
 public:
  /// ui may be null (no dashboard).
  Router(Engine& engine, AlertDispatcher& dispatcher, UiSink* ui);

  /// Applies one whole-day snapshot; the first one only seeds state and fires nothing.
  void handle_snapshot(const nlohmann::json& snapshot);
  /// Applies one pushed broker message ({"e": "props", "d": {...}} and friends).
  void handle_message(const nlohmann::json& item);
  /// Merges the rule alerts one event raised into one, coach nudges after it.
  static std::vector<Alert> consolidate(std::vector<Alert> alerts);

  Engine& engine;
  AlertDispatcher& dispatcher;
  UiSink* ui;
  bool seeded() const { return seeded_; }

 private:
  bool seeded_ = false;
};

}  // namespace halvora
