#pragma once
// The prop-firm risk cockpit: how far an account is from its drawdown floor and from its payout target.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace halvora::cockpit {

/// The risk row for the account: rows keyed by their non-empty match text (a later duplicate replaces the
/// earlier one), chosen by best_match over the account's name and id.
std::optional<AccountRisk> match_risk(const std::vector<AccountRisk>& risks, std::string_view account_name,
                                      std::optional<long long> account_id = std::nullopt);

/// "start_balance", "balance", "to_drawdown", "dd_pct", "to_payout", "payout_pct", "trailing". The balance
/// is the broker's when given, else start balance plus the day's realized P&L; a trailing floor follows the
/// day's own peak. Null when an amount is beyond any whole number (damaged input): no cockpit beats a wrong one.
ojson compute(const AccountRisk& row, double realized_pnl, double peak_pnl,
              std::optional<double> balance = std::nullopt);

}  // namespace halvora::cockpit
