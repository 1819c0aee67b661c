#include "engine/cockpit.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/numbers.h"

namespace halvora::cockpit {
namespace {

// Whole dollars, half to even (the default rounding mode), written as an integer; nothing for an
// amount no integer holds (a damaged figure), which leaves the account without a cockpit.
std::optional<long long> whole(double v) { return whole_number(std::nearbyint(v)); }

// 0..100, one decimal.
double clamp_pct(double v) { return std::nearbyint(std::clamp(v, 0.0, 100.0) * 10) / 10; }

}  // namespace

std::optional<AccountRisk> match_risk(const std::vector<AccountRisk>& risks, std::string_view account_name,
                                      std::optional<long long> account_id) {
  std::vector<std::string> keys;
  std::vector<const AccountRisk*> rows;
  for (const auto& row : risks) {
    if (row.match.empty()) continue;
    auto it = std::find(keys.begin(), keys.end(), row.match);
    if (it != keys.end()) {
      rows[static_cast<std::size_t>(it - keys.begin())] = &row;  // later numbers, first position
    } else {
      keys.push_back(row.match);
      rows.push_back(&row);
    }
  }
  auto key = best_match(keys, account_name, account_id);
  if (!key) return std::nullopt;
  auto it = std::find(keys.begin(), keys.end(), *key);
  return *rows[static_cast<std::size_t>(it - keys.begin())];
}

ojson compute(const AccountRisk& row, double realized_pnl, double peak_pnl, std::optional<double> balance) {
  const double bal = balance.value_or(row.start_balance + realized_pnl);
  const double peak = std::max({row.start_balance, row.start_balance + peak_pnl, bal});
  const double reference = row.trailing ? peak : row.start_balance;
  const double floor = reference - row.max_drawdown;
  const double to_drawdown = bal - floor;
  const double to_payout = row.start_balance + row.profit_target - bal;
  ojson dd_pct = nullptr;
  if (row.max_drawdown != 0) dd_pct = clamp_pct(to_drawdown / row.max_drawdown * 100);
  ojson payout_pct = nullptr;
  if (row.profit_target != 0) payout_pct = clamp_pct((bal - row.start_balance) / row.profit_target * 100);
  const auto start = whole(row.start_balance);
  const auto balance_whole = whole(bal);
  const auto drawdown_whole = whole(to_drawdown);
  const auto payout_whole = whole(to_payout);
  if (!start || !balance_whole || !drawdown_whole || !payout_whole) return nullptr;
  return ojson{{"start_balance", *start},
               {"balance", *balance_whole},
               {"to_drawdown", *drawdown_whole},
               {"dd_pct", std::move(dd_pct)},
               {"to_payout", *payout_whole},
               {"payout_pct", std::move(payout_pct)},
               {"trailing", row.trailing}};
}

}  // namespace halvora::cockpit
