#pragma once
// The rules engine: normalized events in, the trader's state updated, alerts out. No I/O.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>

#include "alerts/alert.h"
#include "broker/events.h"
#include "config/config.h"

namespace halvora {

struct SessionState;  // engine/state.h

/// The advisory layer behind the deterministic checks; review must return at once.
class CoachLayer {
 public:
  virtual ~CoachLayer() = default;
  virtual std::vector<Alert> review(const Event& event, const SessionState& state,
                                    const std::vector<Alert>& triggered) = 0;
  /// Layers with background work start and stop it here; the default has none.
  virtual bool has_lifecycle() const { return false; }
};

/// Adds nothing: the deterministic rules alone.
class DeterministicCoach final : public CoachLayer {
 public:
  std::vector<Alert> review(const Event&, const SessionState&, const std::vector<Alert>&) override { return {}; }
};

/// Day totals over every account with state.
struct Aggregate {
  double pnl = 0;
  long long trades = 0;
  long long accounts = 0;
  long long rule_breaks = 0;
};

class Engine {
 public:
  /// cfg is shared and read afresh on every check; a null coach means DeterministicCoach.
  explicit Engine(const Config& cfg, std::shared_ptr<CoachLayer> coach = nullptr);
  ~Engine();

  /// Applies one event; the only entry point of the router. May write the attributed account into a Fill.
  std::vector<Alert> process(Event& event);
  Aggregate aggregate() const;
  /// Forgets every state (between replay passes); names, order links and trade date stay.
  void reset_states();

  bool seeding = false;
  std::optional<date::year_month_day> trade_date;

  // TODO(engine): states, accounts, contracts, symbol, account_name, state_for, rules_for, ...
};

}  // namespace halvora
