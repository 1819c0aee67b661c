#pragma once
// The rules engine: normalized events in, the trader's state updated, alerts out. No I/O.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <date/date.h>

#include "alerts/alert.h"
#include "events/events.h"
#include "config/config.h"
#include "engine/state.h"

namespace spdlog {
class logger;
}

namespace halvora {

class SessionHistory;

namespace texts {
struct Toned;  // engine/rule_texts.h
}

/// The advisory layer behind the deterministic checks; review must return at once.
class CoachLayer {
 public:
  virtual ~CoachLayer() = default;
  virtual std::vector<Alert> review(const Event& event, const SessionState& state,
                                    const std::vector<Alert>& triggered) = 0;
  /// Starts the layer's background work on the event loop; the default layer has none.
  virtual void start(boost::asio::any_io_executor) {}
  /// Ends the background work (nothing queued is kept); returns at once when there is none.
  virtual boost::asio::awaitable<void> stop();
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

  /// The day's P&L in whole dollars as the summary log lines write it ("-150", printf rounding).
  std::string pnl_text() const;
};

/// What the broker itself enforces on one account: its auto-liquidation settings and margin levels, as
/// last reported. They belong to the account, not the day.
struct BrokerAccount {
  std::optional<BrokerLimits> limits;
  std::optional<MarginUpdate> margin;
  std::optional<std::pair<double, double>> looser_warned;  // (own limit, broker's) last said to be looser
};

/// The broker's limits measured against an account's day; a member is nothing where a figure is unknown.
struct BrokerDistance {
  std::optional<double> daily_auto_liq;  // the broker's daily loss auto-liquidation, dollars
  std::optional<double> to_auto_liq;     // dollars of it left, realized plus open
  std::optional<double> trailing_drawdown;
  std::optional<double> trailing_threshold;  // net liquidation value the broker liquidates at
  std::optional<double> to_trailing;         // net liquidation value above that threshold
  bool looser = false;                       // the trader's own daily limit is looser than the broker's
};

/// The week's realized P&L for one account and where it came from.
struct WeekPnl {
  double pnl = 0;
  bool from_broker = false;  // the broker's own week figure, else the days this program recorded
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

  std::map<long long, std::string> contracts;          // contract id -> name
  ArrivalMap<long long, std::string> accounts;         // account id -> display name, in the order named
  std::unordered_map<long long, long long> order_account;  // order id -> account id
  SessionStates states;                                // one per account seen, creation order
  std::map<long long, BrokerAccount> broker;           // account id -> the broker's own limits
  /// Earlier days for the weekly limit after a restart; the dashboard owns it and outlives every event.
  const SessionHistory* history = nullptr;

  /// The contract's name, else "#" and its id.
  std::string symbol(long long contract_id) const;
  /// The account's name, else "acct " and its id, or "account" for the unattributed 0.
  std::string account_name(long long account_id) const;
  /// The account's state, created on first use.
  SessionState& state_for(long long account_id);
  /// The effective rules of the state's account, computed afresh on every call.
  Rules rules_for(const SessionState& state) const;
  /// The deterministic step for one event (no scoping, no coach, no break record).
  std::vector<Alert> evaluate(const Event& event, SessionState& state);

  CoachLayer& coach() const { return *coach_; }
  /// Puts another advisory layer in place; null restores the deterministic one.
  void set_coach(std::shared_ptr<CoachLayer> coach);
  const Config& config() const { return cfg_; }

  /// The week's realized P&L of the state's account, today included.
  WeekPnl week_pnl(const SessionState& state) const;

  /// The broker's limits of the account against its day; nothing when the broker named none.
  std::optional<BrokerDistance> broker_distance(long long account_id, const SessionState& state) const;
  /// "Your daily limit ($1,200) is looser than …" for the account, or empty when it is not.
  std::string looser_text(long long account_id, const SessionState& state) const;

  /// Alerts that praise or warn ahead rather than report a broken rule: they count as no break. An open
  /// loss or the broker's limit drawing near is a warning; the break comes when the loss is realized.
  static bool is_break(std::string_view key) {
    return key != "profit_target" && !key.starts_with("open_loss:") && !key.starts_with("broker_daily:") &&
           !key.starts_with("broker_trailing:");
  }
  /// Alert keys that are never scoped to an account.
  static bool is_global_rule(std::string_view key) { return key == "out_of_session"; }

  /// Dollars per point for the contract; 1.0 with a warning (on every call) when none is configured.
  double multiplier(long long contract_id) const;
  /// The first configured session window containing the instant (configured zone as default), or null.
  const SessionWindow* window_for(Instant t) const;

 private:
  long long sole_account() const;
  /// The text of the configured tone; an unknown tone reads as blunt.
  std::string_view toned(std::string_view firm, std::string_view blunt, std::string_view brutal) const;
  std::string_view toned(const texts::Toned& text) const;
  date::year_month_day day_of(Instant t) const;
  void roll_day(SessionState& s, date::year_month_day event_day);
  void scope(std::vector<Alert>& alerts, long long account_id) const;

  // Rule checks (rules.cpp).
  std::vector<Alert> on_fill(const Fill& fill, SessionState& s);
  std::vector<Alert> on_position(const PositionUpdate& pos, SessionState& s);
  std::vector<Alert> on_cash(const CashUpdate& cash, SessionState& s);
  // Open risk and the broker's limits (open_risk.cpp).
  std::vector<Alert> on_open_risk(const OpenRiskUpdate& u, SessionState& s);
  std::vector<Alert> on_broker_limits(const BrokerLimits& b);
  void on_margin(const MarginUpdate& m);
  /// Re-arms the open-loss ladder once the account is flat (its open P&L is then 0).
  void note_flat_if_so(SessionState& s);
  void check_open_loss(SessionState& s, const Rules& rules, std::vector<Alert>& out);
  void check_broker_limits(SessionState& s, const Rules& rules, std::vector<Alert>& out);
  void warn_if_looser(long long account_id, const SessionState& s, const Rules& rules);
  void checks_on_entry(const Fill& fill, SessionState& s, const Rules& rules, const std::string& sym,
                       const SessionWindow* window, std::vector<Alert>& out);
  void checks_on_exit(const Fill& fill, SessionState& s, const Rules& rules, const std::string& sym, double trip_pnl,
                      std::vector<Alert>& out);
  void check_daily_loss(SessionState& s, const Rules& rules, std::vector<Alert>& out);
  void check_weekly_loss(SessionState& s, const Rules& rules, std::vector<Alert>& out);
  void check_profit_target(SessionState& s, const Rules& rules, std::vector<Alert>& out);
  /// Every check that follows the day's realized P&L.
  void check_money(SessionState& s, const Rules& rules, std::vector<Alert>& out);
  void check_budget_fit(SessionState& s, const Rules& rules, long long contract_id, long long net_pos, double price,
                        std::vector<Alert>& out);
  void check_oversize(SessionState& s, const Rules& rules, long long contract_id, long long net_pos,
                      std::vector<Alert>& out);

  const Config& cfg_;
  std::shared_ptr<CoachLayer> coach_;
  std::shared_ptr<spdlog::logger> log_;
  bool reviewable_ = true;
};

}  // namespace halvora
