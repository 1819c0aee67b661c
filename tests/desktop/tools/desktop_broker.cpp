// The fake broker for the desktop tests, as a program of its own: today's trading day on one account
// that has already lost past the default daily loss limit ($500), behind a session token it accepts.
// desktop_broker <folder>: makes a CA in the folder, prints "<host> <CA file>" and serves until its
// standard input closes.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <date/tz.h>
#include <fmt/chrono.h>

#include "support/servers/fake_broker.h"

int main(int argc, char** argv) {
  using halvora::testing::FakeBroker;
  if (argc != 2) {
    std::cerr << "usage: desktop_broker <folder>\n";
    return 2;
  }
  const auto pki = halvora::testing::make_test_pki(argv[1]);
  FakeBroker broker(pki);
  const auto now = std::chrono::system_clock::now();
  const date::year_month_day today{
      date::floor<date::days>(date::make_zoned("America/New_York", now).get_local_time())};
  const int y = static_cast<int>(today.year());
  const int m = static_cast<int>(static_cast<unsigned>(today.month()));
  const int d = static_cast<int>(static_cast<unsigned>(today.day()));
  broker.standard_day(y, m, d);
  broker.accept_token("eyJdesktop.token", 77);
  // Ten micro contracts bought and sold 30 points lower: $600 lost, 120 % of the limit.
  const auto stamp = [&](int minutes_ago) {
    return fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(now - std::chrono::minutes(minutes_ago)));
  };
  broker.set_fills(FakeBroker::json::array({FakeBroker::fill(9001, 501, "Buy", 10, 21000.0, stamp(20), 4012, y, m, d),
                    FakeBroker::fill(9002, 502, "Sell", 10, 20970.0, stamp(10), 4012, y, m, d)}));
  broker.set_cash_balances(FakeBroker::json::array({{{"id", 501},
                             {"accountId", 1},
                             {"tradeDate", FakeBroker::trade_date(y, m, d)},
                             {"currencyId", 1},
                             {"amount", 49400.0},
                             {"realizedPnL", -600.0}}}));
  std::cout << broker.host() << " " << pki.ca_pem.string() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
