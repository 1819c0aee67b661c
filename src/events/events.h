#pragma once
// The system's one event vocabulary: broker entities normalized into plain records.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/clock.h"

namespace halvora {

struct Fill {
  Instant ts;
  long long fill_id = 0;
  long long contract_id = 0;
  std::string action;  // "Buy" is a buy; any other text sells
  long long qty = 0;
  double price = 0.0;
  long long account_id = 0;
  long long order_id = 0;
  bool operator==(const Fill&) const = default;
};

struct PositionUpdate {
  Instant ts;
  long long contract_id = 0;
  long long net_pos = 0;
  long long account_id = 0;
  double net_price = 0.0;
  bool operator==(const PositionUpdate&) const = default;
};

struct OrderUpdate {
  Instant ts;
  long long order_id = 0;
  std::string status;
  long long account_id = 0;
  bool operator==(const OrderUpdate&) const = default;
};

struct CashUpdate {
  Instant ts;
  double amount = 0.0;
  long long account_id = 0;
  double realized_pnl = 0.0;
  double sod_balance = 0.0;
  std::optional<double> week_realized_pnl;  // the broker's realized P&L of the week, when it reports one
  bool operator==(const CashUpdate&) const = default;
};

/// The broker's cash-balance snapshot of one account (read on demand): the open P&L and net liquidation
/// value the streamed cash report lacks. A member that is absent or cannot be read as a finite number is
/// unknown (never 0); the names of those that were present but unreadable are kept for one warning.
struct OpenRiskUpdate {
  Instant ts;
  long long account_id = 0;
  std::optional<double> open_pnl;
  std::optional<double> net_liq;
  std::optional<double> realized_pnl;
  std::optional<double> total_cash_value;
  std::optional<double> week_realized_pnl;
  std::optional<double> initial_margin;
  std::optional<double> maintenance_margin;
  std::optional<double> net_liq_sod;
  std::vector<std::string> bad_members;
  bool operator==(const OpenRiskUpdate&) const = default;
};

/// The broker-side auto-liquidation settings of one account (userAccountAutoLiq, matched by its id).
/// Amounts in dollars; every member optional, unreadable ones unknown as for OpenRiskUpdate.
struct BrokerLimits {
  std::optional<Instant> ts;  // the entity's own timestamp only: settings carry no time of their own
  long long account_id = 0;
  std::optional<double> daily_loss_auto_liq;
  std::optional<double> weekly_loss_auto_liq;
  std::optional<double> daily_profit_auto_liq;
  std::optional<double> daily_loss_alert;
  std::optional<double> trailing_max_drawdown;
  std::optional<double> trailing_max_drawdown_limit;
  std::optional<std::string> trailing_max_drawdown_mode;  // "EOD" or "RealTime"
  std::optional<bool> changes_locked;
  std::vector<std::string> bad_members;
  bool operator==(const BrokerLimits&) const = default;
};

/// The broker's margin snapshot of one account (marginSnapshot, matched by its id); read when pushed.
struct MarginUpdate {
  std::optional<Instant> ts;  // the entity's own timestamp only
  long long account_id = 0;
  std::optional<double> auto_liq_level;
  std::optional<double> liq_only_level;
  std::optional<double> total_used_margin;
  std::vector<std::string> bad_members;
  bool operator==(const MarginUpdate&) const = default;
};

struct ContractInfo {
  long long contract_id = 0;
  std::string name;
  bool operator==(const ContractInfo&) const = default;
};

struct AccountInfo {
  long long account_id = 0;
  std::string name;
  bool operator==(const AccountInfo&) const = default;
};

using Event = std::variant<Fill, PositionUpdate, OrderUpdate, CashUpdate, ContractInfo, AccountInfo, OpenRiskUpdate,
                           BrokerLimits, MarginUpdate>;

/// The largest quantity or net position taken from the broker, in contracts. Nobody trades a
/// billion contracts; a larger figure is damaged data, and sums of such figures would overflow.
inline constexpr long long MAX_CONTRACTS_ABS = 1'000'000'000;

/// An entity that cannot be normalized; the text names the key and the problem.
class NormalizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// ISO 8601 text to a UTC instant; "Z" or an offset, fractions allowed, no offset = UTC,
/// absent or empty = now. Throws NormalizeError on text that is not a date-time.
Instant parse_ts(const std::optional<std::string_view>& value);

/// One broker entity as an Event, or nothing for an entity type the system does not use.
/// Throws NormalizeError when a required key is missing or a value has the wrong kind.
std::optional<Event> normalize_entity(std::string_view entity_type, const nlohmann::json& entity);

/// The account an event belongs to (0 when it carries none; contracts have none).
long long event_account_id(const Event& e);
/// The event's timestamp, when it has one.
std::optional<Instant> event_ts(const Event& e);

}  // namespace halvora
