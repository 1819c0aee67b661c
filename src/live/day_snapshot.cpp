/*
 * Assembles one trading day's JSON snapshot from separate broker lists. day_snapshot settles which
 * day counts, drops entries dated to another day, works out average prices for open positions and
 * returns everything under fixed keys with the date as text. Input is treated as loosely shaped: a
 * list that is not an array becomes empty, and unreadable dates or numbers count as absent rather
 * than raising errors. The remaining public functions offer the same tolerant reading for single
 * entities and for lists keyed by account id.
 */
#include "live/day_snapshot.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <date/date.h>
#include <fmt/format.h>

#include "platform/numbers.h"

namespace halvora {
namespace {

using json = nlohmann::json;
using Ymd = std::tuple<long long, long long, long long>;

// Returns a reference either to the argument or to a shared static array, so no result refers to a
// temporary made here.
const json& list_or_empty(const json& v) {
  static const json empty = json::array();
  return v.is_array() ? v : empty;
}

// All three parts must be whole numbers. The tuple runs year, month, day, so comparing two of them
// compares the dates; whether the date exists in the calendar is not checked here.
std::optional<Ymd> trade_date_of(const json& entity) {
  if (!entity.is_object()) return std::nullopt;
  auto it = entity.find("tradeDate");
  if (it == entity.end() || !it->is_object()) return std::nullopt;
  auto y = whole_of(*it, "year"), m = whole_of(*it, "month"), d = whole_of(*it, "day");
  if (!y || !m || !d) return std::nullopt;
  return Ymd{*y, *m, *d};
}

bool has_trade_date(const json& entity) {
  if (!entity.is_object()) return false;
  auto it = entity.find("tradeDate");
  return it != entity.end() && !it->is_null();
}

// Drops an entry only when its date is readable and differs. Entries with no date, or one that
// cannot be read, are kept.
json only_day(const json& list, const Ymd& day) {
  json out = json::array();
  for (const auto& e : list) {
    if (has_trade_date(e)) {
      auto td = trade_date_of(e);
      if (td && *td != day) continue;
    }
    out.push_back(e);
  }
  return out;
}

std::optional<double> number_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> date_text(const Ymd& day) {
  const auto& [y, m, d] = day;
  // Clamping comes before the narrowing casts because the date types store small integers: month
  // 257 would wrap to 1 and look valid, while 255 fails ok().
  const date::year_month_day ymd{date::year{static_cast<int>(std::clamp(y, -30000LL, 30000LL))},
                                 date::month{static_cast<unsigned>(std::clamp(m, 0LL, 255LL))},
                                 date::day{static_cast<unsigned>(std::clamp(d, 0LL, 255LL))}};
  if (!ymd.ok() || y < 1 || y > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

}  // namespace

std::optional<long long> whole_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return whole_number(it->get<double>());
  return std::nullopt;
}

json of_known_accounts(const json& accounts, const json& list) {
  json out = json::array();
  if (!accounts.is_array() || !list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    const auto id = whole_of(e, "id");
    if (!id) continue;
    // Both ids go through whole_of, and the id sought is known to hold a value, so an account
    // without a readable id cannot match.
    const bool known = std::any_of(accounts.begin(), accounts.end(), [&](const json& a) {
      return a.is_object() && whole_of(a, "id") == id;
    });
    if (known) out.push_back(e);
  }
  return out;
}

// Sets the average entry price from the side that matches the position. With netPos 2, bought 3
// and boughtValue 60300 the price is 20100. A computed price replaces one already there; a flat
// position or missing figures leave the entry unchanged.
void fill_in_net_price(json& p) {
  if (!p.is_object()) return;
  const auto net = number_of(p, "netPos");
  if (!net || *net == 0) return;
  const auto qty = number_of(p, *net > 0 ? "bought" : "sold");
  const auto value = number_of(p, *net > 0 ? "boughtValue" : "soldValue");
  // The zero test guards the division.
  if (qty && *qty != 0 && value) p["netPrice"] = *value / *qty;
}

std::optional<std::string> trade_date_text(const json& entity) {
  auto day = trade_date_of(entity);
  if (!day) return std::nullopt;
  return date_text(*day);
}

json day_snapshot(json accounts, json positions, json cash, json fills, json orders, json contracts) {
  positions = list_or_empty(positions);
  cash = list_or_empty(cash);
  fills = list_or_empty(fills);
  orders = list_or_empty(orders);

  std::optional<Ymd> day;
  // The first cash entry decides the day. Only when it has no readable date does the latest date
  // among the fills decide, so fills of March 6 and 7 give March 7.
  if (!cash.empty()) day = trade_date_of(cash[0]);
  if (!day) {
    for (const auto& f : fills) {
      auto td = trade_date_of(f);
      if (td && (!day || *td > *day)) day = td;
    }
  }
  // With no day found nothing is filtered and trade_date stays null. Accounts and contracts are
  // passed on whole in either case.
  if (day) {
    fills = only_day(fills, *day);
    positions = only_day(positions, *day);
    cash = only_day(cash, *day);
    orders = only_day(orders, *day);
  }
  for (auto& p : positions) fill_in_net_price(p);

  json trade_date = nullptr;
  if (day) {
    // A date that is not in the calendar, such as month 13, still served as the filter above but
    // is reported as null.
    if (auto text = date_text(*day)) trade_date = *text;
  }
  return json{{"accounts", list_or_empty(accounts)}, {"positions", std::move(positions)},
              {"cashBalances", std::move(cash)},    {"fills", std::move(fills)},
              {"orders", std::move(orders)},        {"contracts", list_or_empty(contracts)},
              {"trade_date", std::move(trade_date)}};
}

}  // namespace halvora
