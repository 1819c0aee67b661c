#pragma once
// The system's one event vocabulary: broker entities normalized into six plain records.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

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

using Event = std::variant<Fill, PositionUpdate, OrderUpdate, CashUpdate, ContractInfo, AccountInfo>;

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
