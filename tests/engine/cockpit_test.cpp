/*
 * Checks how a risk row is chosen and what is computed from it: match_risk picks an account's row
 * from a list, and compute turns a row plus the day's realized and peak P&L into a JSON object.
 * Each test walks a table and traces the case name, so a failure says which case broke. Without a
 * broker balance the balance is start plus realized P&L; a given one replaces that sum.
 */
#include "engine/cockpit.h"

#include <limits>

#include <gtest/gtest.h>

namespace halvora {
namespace {

// The order of the arguments matters: start, dd and target are all plain dollar amounts, so a
// swapped pair would still compile.
AccountRisk row(std::string match, double start, double dd, bool trailing, double target) {
  return AccountRisk{std::move(match), start, dd, trailing, target};
}

// A row whose match is the account id beats a name match even when it stands later: id 123456
// takes the 150000 row although "50K" also fits the name. Among name matches the longer key wins,
// so "50K Combine" gives 51000, not 50000.
TEST(CockpitMatch, PicksTheRowByIdThenByNameAndLaterDuplicatesWin) {
  struct Case {
    const char* name;
    std::vector<AccountRisk> rows;
    std::string account_name;
    long long account_id;
    std::optional<double> expected_start;  // start balance of the chosen row; absent: no row
  } cases[] = {
      {"id row wins over a name match",
       {row("50K", 50000, 2000, true, 3000), row("123456", 150000, 4500, true, 9000)},
       "TS 50K Combine",
       123456,
       150000},
      {"name match at word boundaries", {row("50K", 50000, 2000, true, 3000)}, "TS 50K Combine", 7, 50000},
      {"longest name key wins",
       {row("50K", 50000, 2000, true, 3000), row("50K Combine", 51000, 2000, true, 3000)},
       "TS 50K Combine",
       7,
       51000},
      {"a later row with the same match replaces the earlier",
       {row("50K", 50000, 2000, true, 3000), row("100K", 100000, 3000, true, 6000), row("50K", 52000, 2500, false, 3000)},
       "TS 50K Combine",
       7,
       52000},
      {"empty match never matches", {row("", 50000, 2000, true, 3000)}, "TS 50K Combine", 7, std::nullopt},
      {"no word boundary, no match", {row("50K", 50000, 2000, true, 3000)}, "TS150K", 7, std::nullopt},
      {"no rows", {}, "TS 50K Combine", 7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cockpit::match_risk(c.rows, c.account_name, c.account_id);
    // Ends the test when only one side has a row, so both optionals hold a value where they are
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected_start.has_value());
    if (got) {
      EXPECT_EQ(got->start_balance, *c.expected_start);
    }
  }
}

// The first case by hand: the peak is 50000 + 900, the floor 50900 - 2000 = 48900, and the balance
// 50600 lies 1700 above it, 85 % of 2000. The target is 53000, so 2400 remain, and 600 of 3000 is
// 20 %. Percentages are held between 0 and 100 while the dollar distances may go negative. A
// trailing floor can pass the start balance: a peak of 3500 puts it at 51500.
TEST(CockpitCompute, DistancesToFloorAndTarget) {
  struct Case {
    const char* name;
    AccountRisk row;
    double realized, peak;
    std::optional<double> balance;
    const char* expected;
  } cases[] = {
      {"trailing floor follows the day's peak", row("x", 50000, 2000, true, 3000), 600, 900, std::nullopt,
       R"({"start_balance":50000,"balance":50600,"to_drawdown":1700,"dd_pct":85.0,"to_payout":2400,"payout_pct":20.0,"trailing":true})"},
      {"static floor stays at start", row("x", 50000, 2000, false, 3000), 600, 900, std::nullopt,
       R"({"start_balance":50000,"balance":50600,"to_drawdown":2600,"dd_pct":100.0,"to_payout":2400,"payout_pct":20.0,"trailing":false})"},
      {"below the floor", row("x", 50000, 2000, false, 3000), -2300, 0, std::nullopt,
       R"({"start_balance":50000,"balance":47700,"to_drawdown":-300,"dd_pct":0.0,"to_payout":5300,"payout_pct":0.0,"trailing":false})"},
      {"past the target", row("x", 50000, 2000, true, 3000), 3500, 3500, std::nullopt,
       R"({"start_balance":50000,"balance":53500,"to_drawdown":2000,"dd_pct":100.0,"to_payout":-500,"payout_pct":100.0,"trailing":true})"},
      {"no drawdown and no target give nulls", row("x", 50000, 0, true, 0), -100, 0, std::nullopt,
       R"({"start_balance":50000,"balance":49900,"to_drawdown":-100,"dd_pct":null,"to_payout":100,"payout_pct":null,"trailing":true})"},
      {"a lower broker balance is used as it is; the peak is still start plus peak P&L",
       row("x", 50000, 2000, true, 3000), 600, 600, 49500.0,
       R"({"start_balance":50000,"balance":49500,"to_drawdown":900,"dd_pct":45.0,"to_payout":3500,"payout_pct":0.0,"trailing":true})"},
      {"a higher broker balance raises the peak", row("x", 50000, 2000, true, 3000), 0, 0, 51000.0,
       R"({"start_balance":50000,"balance":51000,"to_drawdown":2000,"dd_pct":100.0,"to_payout":2000,"payout_pct":33.3,"trailing":true})"},
      {"whole dollars round half to even", row("x", 50000.5, 2000, false, 3000), 2, 2, std::nullopt,
       R"({"start_balance":50000,"balance":50002,"to_drawdown":2002,"dd_pct":100.0,"to_payout":2998,"payout_pct":0.1,"trailing":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cockpit::compute(c.row, c.realized, c.peak, c.balance), ojson::parse(c.expected));
    // Comparing values treats 85 and 85.0 as equal numbers; comparing the text also pins whole
    // dollars as integers and percentages with a decimal.
    EXPECT_EQ(cockpit::compute(c.row, c.realized, c.peak, c.balance).dump(), ojson::parse(c.expected).dump());
  }
}

// Amounts no whole number holds come from damaged input; they give no cockpit instead of a cast
// with undefined behaviour.
TEST(CockpitCompute, AmountsBeyondAnyWholeNumberGiveNoCockpit) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    AccountRisk row;
    double realized;
    std::optional<double> balance;
  } cases[] = {
      {"start balance 1e300", row("x", 1e300, 2000, true, 3000), 0, std::nullopt},
      {"drawdown -1e300", row("x", 50000, -1e300, false, 3000), 0, std::nullopt},
      {"broker balance 2^63", row("x", 50000, 2000, true, 3000), 0, 9223372036854775808.0},
      {"infinite realized P&L", row("x", 50000, 2000, false, 3000), -inf, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peak is 0 in each case, so the one extreme input alone causes the null. 2^63 is the
    // first value past the largest signed 64-bit integer.
    EXPECT_TRUE(cockpit::compute(c.row, c.realized, 0, c.balance).is_null());
  }
}

}  // namespace
}  // namespace halvora
