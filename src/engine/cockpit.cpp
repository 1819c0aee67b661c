/*
 * Measures how far an account stands from its drawdown floor and its profit target, in whole
 * dollars and in percent. match_risk picks the configured row for an account, risk_of does the
 * arithmetic on such a row, and compute turns that result into JSON. Nothing is kept between
 * calls, so the caller has to supply the peak profit.
 */
#include "engine/cockpit.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/numbers.h"

namespace halvora::cockpit {
namespace {

// Whole dollars, half to even (the default rounding mode), written as an integer; nothing for an
// amount no integer holds (a damaged figure).
std::optional<long long> whole(double v) { return whole_number(std::nearbyint(v)); }

// 0..100, one decimal.
double clamp_pct(double v) { return std::nearbyint(std::clamp(v, 0.0, 100.0) * 10) / 10; }

}  // namespace

std::optional<AccountRisk> match_risk(const std::vector<AccountRisk>& risks, std::string_view account_name,
                                      std::optional<long long> account_id) {
  // Parallel lists: the row for keys[i] is rows[i], so both must grow together.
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

std::optional<Risk> risk_of(const AccountRisk& row, double realized_pnl, double peak_pnl,
                            std::optional<double> balance) {
  // A given balance wins over the one derived from realized profit.
  const double bal = balance.value_or(row.start_balance + realized_pnl);
  // Taking the maximum keeps the peak from falling below the start or the current balance.
  // Example, trailing: start 50000, peak profit 1200, balance 50800 and drawdown 2000 give peak
  // 51200, floor 49200, 1600 left and 80.0 percent; without trailing the floor is 48000.
  const double peak = std::max({row.start_balance, row.start_balance + peak_pnl, bal});
  const double reference = row.trailing ? peak : row.start_balance;
  const double floor = reference - row.max_drawdown;
  const double to_drawdown = bal - floor;
  const auto start = whole(row.start_balance);
  const auto balance_whole = whole(bal);
  const auto drawdown_whole = whole(to_drawdown);
  // Goes negative once the balance passes the target, while payout_pct stops at 100.
  const auto payout_whole = whole(row.start_balance + row.profit_target - bal);
  // One unusable amount discards the whole result.
  if (!start || !balance_whole || !drawdown_whole || !payout_whole) return std::nullopt;
  Risk r;
  r.start_balance = *start;
  r.balance = *balance_whole;
  r.to_drawdown = *drawdown_whole;
  // Skipped for a zero limit, which cannot be divided by.
  if (row.max_drawdown != 0) r.dd_pct = clamp_pct(to_drawdown / row.max_drawdown * 100);
  r.to_payout = *payout_whole;
  if (row.profit_target != 0) r.payout_pct = clamp_pct((bal - row.start_balance) / row.profit_target * 100);
  r.trailing = row.trailing;
  return r;
}

ojson compute(const AccountRisk& row, double realized_pnl, double peak_pnl, std::optional<double> balance) {
  const auto risk = risk_of(row, realized_pnl, peak_pnl, balance);
  // Becomes a JSON null, not an empty object.
  if (!risk) return nullptr;
  const Risk& r = *risk;
  const auto pct = [](std::optional<double> p) { return p ? ojson(*p) : ojson(nullptr); };
  return ojson{{"start_balance", r.start_balance},
               {"balance", r.balance},
               {"to_drawdown", r.to_drawdown},
               {"dd_pct", pct(r.dd_pct)},
               {"to_payout", r.to_payout},
               {"payout_pct", pct(r.payout_pct)},
               {"trailing", r.trailing}};
}

}  // namespace halvora::cockpit
