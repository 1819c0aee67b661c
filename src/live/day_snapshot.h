#pragma once
// One trading day out of the broker's lists, the same way for the REST poll and the stream's first
// reply: the broker's lists also hold earlier days, and nothing of another day may count.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvora {

/// The snapshot of the day the lists belong to. The day is the first cash balance's trade date, else
/// the latest among the fills; fills, positions, cash balances and orders of other days are dropped
/// (one whose date cannot be read stays: the router judges it on its own); open positions get their
/// average price. Keys: the router's six lists and "trade_date" ("YYYY-MM-DD" or null).
nlohmann::json day_snapshot(nlohmann::json accounts, nlohmann::json positions, nlohmann::json cash,
                            nlohmann::json fills, nlohmann::json orders, nlohmann::json contracts);

/// The entities of `list` whose "id" is one of the accounts' ids (the broker's per-account settings and
/// margin snapshots are keyed by the account's own id); anything else is dropped.
nlohmann::json of_known_accounts(const nlohmann::json& accounts, const nlohmann::json& list);

/// An open position's average entry price (netPrice) from its bought or sold totals, in place.
void fill_in_net_price(nlohmann::json& position);

/// The entity's tradeDate as "YYYY-MM-DD"; nothing when absent or not a real date.
std::optional<std::string> trade_date_text(const nlohmann::json& entity);

/// A whole number under `key` (an integral double counts), else nothing.
std::optional<long long> whole_of(const nlohmann::json& obj, const char* key);

}  // namespace halvora
