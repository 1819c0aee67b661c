/*
 * Turns a preset row into rule values and the whole table into JSON. as_payload and apply_preset
 * both pass the firm limit through own_limit, so the limit shown in the payload is the one that
 * gets set. find_preset returns a pointer into the constant PRESETS table, so the caller never
 * frees it.
 */
#include "config/presets.h"

#include <cmath>

namespace halvora {

long long own_limit(double firm_limit) {
  const double raw = firm_limit * HEADROOM;
  // The grid is picked from the reduced figure, not the firm's: 1100 gives 880, which is 17.6
  // steps of 50 and becomes 900, while 2200 gives 1760 and becomes 1800 on the 100 grid.
  const double step = raw < 1000 ? 50 : 100;
  // nearbyint under the default rounding mode sends an exact half step to the even multiple.
  return static_cast<long long>(std::nearbyint(raw / step) * step);
}

ojson as_payload() {
  ojson guard = ojson::object();
  for (const auto& [field, value] : GUARD) guard[std::string(field)] = value;
  ojson firms = ojson::array();
  for (const auto& firm : PRESETS) {
    ojson accounts = ojson::array();
    for (const auto& row : firm.accounts) {
      accounts.push_back(ojson{{"label", row.label},
                               {"daily_loss_limit", own_limit(row.firm_limit)},
                               {"firm_limit", row.firm_limit},
                               {"max_contracts", row.max_contracts}});
    }
    firms.push_back(ojson{{"firm", firm.firm}, {"accounts", std::move(accounts)}});
  }
  return ojson{{"guard", std::move(guard)}, {"firms", std::move(firms)}, {"headroom", HEADROOM}};
}

const PresetAccount* find_preset(long long firm_index, long long account_index) {
  if (firm_index < 0 || firm_index >= static_cast<long long>(PRESETS.size())) return nullptr;
  const auto& accounts = PRESETS[static_cast<std::size_t>(firm_index)].accounts;
  if (account_index < 0 || account_index >= static_cast<long long>(accounts.size())) return nullptr;
  return &accounts[static_cast<std::size_t>(account_index)];
}

void apply_preset(Rules& rules, const PresetAccount& row) {
  for (const auto& [field, value] : GUARD) rules.set(field, value);
  rules.daily_loss_limit = static_cast<double>(own_limit(row.firm_limit));
  rules.max_contracts = row.max_contracts;
}

}  // namespace halvora
