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

/// An account's distances to its floor and its target, in whole dollars and percent (one decimal, 0..100).
struct Risk {
  long long start_balance = 0;
  long long balance = 0;
  long long to_drawdown = 0;
  std::optional<double> dd_pct;  // none without a drawdown
  long long to_payout = 0;
  std::optional<double> payout_pct;  // none without a target
  bool trailing = true;
};

/// The balance is the broker's when given, else start balance plus the day's realized P&L; a trailing
/// floor follows the day's own peak. Nothing when an amount is beyond any whole number (damaged input):
/// no cockpit beats a wrong one.
std::optional<Risk> risk_of(const AccountRisk& row, double realized_pnl, double peak_pnl,
                            std::optional<double> balance = std::nullopt);

/// risk_of as JSON: "start_balance", "balance", "to_drawdown", "dd_pct", "to_payout", "payout_pct",
/// "trailing" (a missing percent is null); null where risk_of gives nothing.
ojson compute(const AccountRisk& row, double realized_pnl, double peak_pnl,
              std::optional<double> balance = std::nullopt);

}  // namespace halvora::cockpit
