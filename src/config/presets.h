#pragma once
// Prop-firm presets: a firm and account size turned into rule values, with a headroom under the firm's
// own daily loss limit so the day-ending call-out comes while the account is still alive.

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace halvora {

/// The trader's line is this share of the firm's daily loss limit, before rounding.
inline constexpr double HEADROOM = 0.8;

/// The discipline defaults every preset applies (the system's advice, not the firm's rule), in order.
inline constexpr std::array<std::pair<std::string_view, int>, 4> GUARD = {{
    {"max_trades_per_day", 5},
    {"max_consecutive_losses", 2},
    {"cooldown_minutes", 30},
    {"revenge_window_seconds", 180},
}};

/// One account size of a firm: the firm's own limits.
struct PresetAccount {
  std::string_view label;
  int firm_limit;  // the firm's daily loss limit, whole dollars
  int max_contracts;
};

struct PresetFirm {
  std::string_view firm;
  std::span<const PresetAccount> accounts;
};

namespace detail {
inline constexpr PresetAccount ETF_ACCOUNTS[] = {{"50K EOD", 1100, 8}, {"100K EOD", 2200, 12}};
inline constexpr PresetAccount TOPSTEP_ACCOUNTS[] = {
    {"50K Combine", 1000, 5}, {"100K Combine", 2000, 10}, {"150K Combine", 3000, 15}};
inline constexpr PresetAccount APEX_ACCOUNTS[] = {{"50K", 1000, 6}, {"100K", 1500, 10}, {"150K", 2000, 12}};
}  // namespace detail

/// The table; the page and the first-run endpoint address a row by firm and row position in this order.
inline constexpr std::array<PresetFirm, 3> PRESETS = {{
    {"Elite Trader Funding", detail::ETF_ACCOUNTS},
    {"Topstep", detail::TOPSTEP_ACCOUNTS},
    {"Apex Trader Funding", detail::APEX_ACCOUNTS},
}};

/// The trader's daily loss limit for a firm limit: 80 % of it on a 50-dollar grid below 1000, else on a
/// 100-dollar grid, half steps to the even multiple.
long long own_limit(double firm_limit);

/// The table for the page: "guard", "firms" (firm, accounts: label, daily_loss_limit, firm_limit,
/// max_contracts), "headroom".
ojson as_payload();

/// The row at those positions, or null when either is out of range.
const PresetAccount* find_preset(long long firm_index, long long account_index);

/// Sets the guard fields, the own limit and the row's contract cap in the rules.
void apply_preset(Rules& rules, const PresetAccount& row);

}  // namespace halvora
