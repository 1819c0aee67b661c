/*
 * Checks the built-in account presets from the rounding of one limit up to a filled Rules object.
 * own_limit turns a firm's loss limit into a lower one, as_payload lists the table with those
 * limits as JSON, find_preset picks a row by two positions, and apply_preset copies a row and the
 * common guard values into Rules. The same numbers therefore recur across the tests, and a change
 * to the table or the rounding shows in several of them.
 */
#include "config/presets.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

// The limit is 80 percent of the firm's, rounded to steps of 50 below 1000 and of 100 from 1000
// up. 1100 gives 880 and so 900. Exact halves go to the even step: 1312.5 gives 1050, which is
// 10.5 steps of 100 and becomes 1000, while 1437.5 gives 1150, 11.5 steps, and becomes 1200.
TEST(Presets, OwnLimitRoundsOnTheGridHalfStepsToEven) {
  struct Case {
    const char* name;
    double firm_limit;
    long long expected;
  } cases[] = {
      {"exact on the 50 grid", 1000, 800},
      {"880 rounds up to the next 50", 1100, 900},
      {"992 on the 50 grid", 1240, 1000},
      {"1000 moves to the 100 grid", 1250, 1000},
      {"half step on the 100 grid goes down to even", 1312.5, 1000},
      {"half step on the 100 grid goes up to even", 1437.5, 1200},
      {"half step on the 50 grid goes down to even", 1031.25, 800},
      {"half step on the 50 grid goes up to even", 1093.75, 900},
      {"largest row", 3000, 2400},
      {"below half a step is 0", 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(own_limit(c.firm_limit), c.expected);
  }
}

TEST(Presets, PayloadListsGuardFirmsAndHeadroomInOrder) {
  const ojson p = as_payload();
  // Two calls must give the same text, including the order of keys.
  EXPECT_EQ(p.dump(), as_payload().dump());
  std::vector<std::string> top;
  for (const auto& item : p.items()) top.push_back(item.key());
  EXPECT_EQ(top, (std::vector<std::string>{"guard", "firms", "headroom"}));
  EXPECT_EQ(p["guard"].dump(),
            R"({"max_trades_per_day":5,"max_consecutive_losses":2,"cooldown_minutes":30,"revenge_window_seconds":180})");
  EXPECT_EQ(p["headroom"], 0.8);
  ASSERT_EQ(p["firms"].size(), 3u);
  EXPECT_EQ(p["firms"][0].dump(),
            R"({"firm":"Elite Trader Funding","accounts":[)"
            R"({"label":"50K EOD","daily_loss_limit":900,"firm_limit":1100,"max_contracts":8},)"
            R"({"label":"100K EOD","daily_loss_limit":1800,"firm_limit":2200,"max_contracts":12}]})");
  std::vector<std::string> firms;
  std::vector<long long> limits;
  for (const auto& f : p["firms"]) {
    firms.push_back(f["firm"]);
    // Flattened over all firms in table order, so the first two values belong to the first firm.
    for (const auto& a : f["accounts"]) limits.push_back(a["daily_loss_limit"]);
  }
  EXPECT_EQ(firms, (std::vector<std::string>{"Elite Trader Funding", "Topstep", "Apex Trader Funding"}));
  EXPECT_EQ(limits, (std::vector<long long>{900, 1800, 800, 1600, 2400, 800, 1200, 1600}));
}

// Positions count from 0 and are signed, so both ends need a bounds check; a bad firm or row gives
// null.
TEST(Presets, RowsAreAddressedByPosition) {
  struct Case {
    const char* name;
    long long firm, account;
    const char* expected_label;  // null: no such row
  } cases[] = {
      {"firm 2 row 1", 2, 1, "100K"},
      {"firm 1 row 0", 1, 0, "50K Combine"},
      {"last row of the last firm", 2, 2, "150K"},
      {"row past the firm's list", 0, 2, nullptr},
      {"firm past the table", 3, 0, nullptr},
      {"negative firm", -1, 0, nullptr},
      {"negative row", 0, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PresetAccount* row = find_preset(c.firm, c.account);
    if (c.expected_label == nullptr) {
      EXPECT_EQ(row, nullptr);
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->label, c.expected_label);
    }
  }
}

TEST(Presets, ApplyingSetsGuardOwnLimitAndContracts) {
  Rules rules;
  // Starts away from the preset's 5 to show that an existing value is overwritten.
  rules.max_trades_per_day = 20;
  apply_preset(rules, *find_preset(1, 0));  // Topstep 50K Combine
  Rules expected;
  expected.daily_loss_limit = 800;
  expected.max_trades_per_day = 5;
  expected.max_consecutive_losses = 2;
  expected.cooldown_minutes = 30;
  expected.revenge_window_seconds = 180;
  expected.max_contracts = 5;
  // Comparing whole objects also shows that the fields a preset does not cover keep their
  // defaults.
  EXPECT_EQ(rules, expected);
}

}  // namespace
}  // namespace halvora
