#pragma once
// Compact fills and events for engine tests, a configured engine, and a capture of the rules log.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "events/events.h"
#include "config/clock.h"
#include "config/config.h"
#include "engine/engine.h"
#include "platform/log.h"
#include "support/log_capture.h"

namespace halvora::testing {

inline constexpr long long NQ = 4012;   // NQU6, $20 per point
inline constexpr long long MNQ = 4013;  // MNQU6, $2 per point
inline constexpr long long ES = 4014;   // ESU6, $50 per point

/// An instant given as New York wall-clock time on Monday 1 June 2026 ("10:00" or "10:00:05.5").
inline Instant ny(const std::string& hhmmss, const std::string& day = "2026-06-01") {
  const std::string with_seconds = hhmmss.size() == 5 ? hhmmss + ":00" : hhmmss;
  return parse_ts(day + "T" + with_seconds + "-04:00");
}

/// Regular hours in New York, NQ/MNQ/ES instruments, a $1000 limit and the default rules otherwise.
inline Config test_config() {
  Config cfg;
  cfg.tz = *find_zone("America/New_York");
  SessionWindow rth;
  rth.name = "RTH";
  rth.days = {0, 1, 2, 3, 4};
  rth.start = {9, 30};
  rth.end = {16, 0};
  cfg.session_windows = {rth};
  cfg.instruments = {{"NQ", 20.0}, {"MNQ", 2.0}, {"ES", 50.0}};
  cfg.rules.daily_loss_limit = 1000;
  cfg.tone = "firm";
  return cfg;
}

/// A coach layer that records what it was asked and can answer with a fixed alert.
class RecordingCoach final : public CoachLayer {
 public:
  std::vector<Alert> review(const Event& event, const SessionState&, const std::vector<Alert>& triggered) override {
    calls.push_back({event, triggered});
    return reply;
  }
  std::vector<std::pair<Event, std::vector<Alert>>> calls;
  std::vector<Alert> reply;
};

/// A configured engine with the three test contracts known; fills get fresh ids unless given one.
struct Harness {
  Config cfg = test_config();
  Engine engine{cfg};
  long long next_fill_id = 1;

  Harness() {
    for (auto [id, name] : {std::pair{NQ, "NQU6"}, std::pair{MNQ, "MNQU6"}, std::pair{ES, "ESU6"}}) {
      Event e = ContractInfo{id, name};
      engine.process(e);
    }
  }
  Harness(const Harness&) = delete;

  std::vector<Alert> send(Event e) { return engine.process(e); }

  std::vector<Alert> fill(const char* action, long long qty, double price, Instant ts, long long contract = NQ,
                          long long account = 0) {
    return send(Fill{ts, next_fill_id++, contract, action, qty, price, account, 0});
  }
  std::vector<Alert> buy(long long qty, double price, const std::string& at, long long contract = NQ) {
    return fill("Buy", qty, price, ny(at), contract);
  }
  std::vector<Alert> sell(long long qty, double price, const std::string& at, long long contract = NQ) {
    return fill("Sell", qty, price, ny(at), contract);
  }
  std::vector<Alert> position(long long contract, long long net, double price, const std::string& at,
                              long long account = 0) {
    return send(PositionUpdate{ny(at), contract, net, account, price});
  }
  std::vector<Alert> cash(double realized, const std::string& at, long long account = 0, double amount = 50000) {
    return send(CashUpdate{ny(at), amount, account, realized, 0.0, {}});
  }
  std::vector<Alert> account(long long id, const std::string& name) { return send(AccountInfo{id, name}); }

  SessionState& state(long long account = 0) { return *engine.states.find(account); }
};

/// The keys of the alerts, in order.
inline std::vector<std::string> keys(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts) out.push_back(a.key);
  return out;
}

}  // namespace halvora::testing
