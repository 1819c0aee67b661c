// Matching accounts and contracts to configured keys, rule fields by name, broker addresses.

#include <cmath>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_fixtures.h"

namespace halvora {
namespace {

using testing::ScopedEnv;

// A key matches inside the account name only where no letter or digit touches it, and the longest
// such key wins. In 150K EVAL the 1 before 50K rules out both keys, while in 150k then 50k the
// second occurrence stands free and counts.
TEST(BestMatch, WordBoundedLongestOrExactId) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string account;
    // The id is compared with the whole key as text, so id 17 matches the key 17 but not 170. Such
    // a match beats a name match of any length. Without an id, 17 can still match as a word in the
    // name.
    std::optional<long long> id;
    std::optional<std::string> expected;
  } cases[] = {
      {"longer key binds", {"50K", "50K EVAL"}, "Apex 50K EVAL 07", std::nullopt, "50K EVAL"},
      {"longer key binds whatever the order", {"50K EVAL", "50K"}, "50K EVAL 1234", std::nullopt, "50K EVAL"},
      {"digit before is no boundary", {"50K", "50K EVAL"}, "150K EVAL", std::nullopt, std::nullopt},
      {"digit after is no boundary", {"50k"}, "50k2", std::nullopt, std::nullopt},
      {"hyphens are boundaries", {"50k"}, "tsx-50k-eval", std::nullopt, "50k"},
      {"case folded both ways", {"apex 50k"}, "APEX 50K Funded", std::nullopt, "apex 50k"},
      {"a later occurrence may be the bounded one", {"50k"}, "150k then 50k", std::nullopt, "50k"},
      {"equal length: the earlier wins", {"AAA", "BBB"}, "BBB AAA", std::nullopt, "AAA"},
      {"empty key never matches", {"", "x"}, "abc", std::nullopt, std::nullopt},
      {"exact id beats a longer name key", {"Apex 50K EVAL", "17"}, "Apex 50K EVAL", 17LL, "17"},
      {"id as a name fragment without an id", {"17"}, "Acct 17", std::nullopt, "17"},
      {"id text must equal the whole key", {"170"}, "x", 17LL, std::nullopt},
      {"key with a dot taken literally", {"a.b"}, "axb", std::nullopt, std::nullopt},
      {"no keys", {}, "Apex", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is the key as spelled in the list, not the text found in the account: APEX 50K
    // Funded yields apex 50k.
    EXPECT_EQ(best_match(c.keys, c.account, c.id), c.expected);
  }
}

TEST(RulesFor, OverridesAndTheirKey) {
  Config cfg;
  cfg.rules.daily_loss_limit = 500;
  cfg.account_rule_overrides = ojson::parse(R"({
    "50K": {"max_contracts": 3},
    "50K EVAL": {"daily_loss_limit": 250.5, "max_trades_per_day": 4.7},
    "17": {"max_contracts": 1},
    "Odd": {"max_contracts": "2", "cooldown_minutes": 1e20, "revenge_window_seconds": 60}
  })");
  struct Case {
    const char* name;
    std::string account;
    std::optional<std::string> key;
    // Fields run in the order loss limit, trades, consecutive losses, cooldown, revenge window,
    // contracts. Only the single best key applies: 50K EVAL changes the first two, cutting 4.7 to
    // 4, and takes 5 contracts from the base, not 3 from the 50K entry. For Odd, the text "2" and
    // the oversized 1e20 are passed over field by field, and just the 60 is used.
    Rules expected;
  } cases[] = {
      {"50K EVAL account", "Apex 50K EVAL 07", "50K EVAL", {250.5, 4, 3, 15, 180, 5}},
      {"plain 50K account", "TSX-50K", "50K", {500, 9, 3, 15, 180, 3}},
      {"150K gets the base", "150K EVAL", std::nullopt, {500, 9, 3, 15, 180, 5}},
      {"override keyed like an id matches as a name only", "Acct 17", "17", {500, 9, 3, 15, 180, 1}},
      {"unusable values keep the base", "Odd one", "Odd", {500, 9, 3, 15, 60, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the account name is passed here, no id, so the key 17 is found as a word in Acct 17.
    EXPECT_EQ(cfg.override_key_for(c.account), c.key);
    EXPECT_EQ(cfg.rules_for(c.account), c.expected);
  }
  // Without an override the base record's current values are used: in-place edits show at once.
  cfg.rules.max_contracts = 7;
  EXPECT_EQ(cfg.rules_for("nobody").max_contracts, 7);
}

TEST(MultiplierFor, LongestPrefixFromTheStart) {
  Config cfg;
  // MNQU6 starts with M, MN and MNQ, and the longest gives 2. MESU6 starts with M alone and gets
  // 99. Case counts, so esU6 does not find ES.
  cfg.instruments = {{"NQ", 20}, {"MNQ", 2}, {"M", 99}, {"MN", 7}, {"MX", 8}, {"ES", 50}};
  struct Case {
    const char* contract;
    std::optional<double> expected;
  } cases[] = {
      {"NQU6", 20}, {"MNQU6", 2}, {"MESU6", 99}, {"MXU6", 8}, {"esU6", std::nullopt}, {"CLZ6", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contract);
    EXPECT_EQ(cfg.multiplier_for(c.contract), c.expected);
  }
  // The list can hold the same key twice, so the tie needs a fixed rule.
  cfg.instruments = {{"AB", 1}, {"AB", 2}};
  EXPECT_EQ(cfg.multiplier_for("ABC"), 1) << "of equal lengths the first";
}

TEST(RulesByName, GetAndSet) {
  Rules r;
  for (auto field : RULE_FIELD_NAMES) {
    SCOPED_TRACE(std::string(field));
    r.set(field, 7.9);
    // Only the loss limit holds fractions; the other fields cut 7.9 to 7. The negative value below
    // cuts to -7, where rounding down would give -8.
    EXPECT_EQ(r.get(field), field == "daily_loss_limit" ? 7.9 : 7.0);
    r.set(field, -7.9);
    EXPECT_EQ(r.get(field), field == "daily_loss_limit" ? -7.9 : -7.0);
  }
  EXPECT_THROW(r.get("max_lots"), std::invalid_argument);
  EXPECT_THROW(r.set("max_lots", 1), std::invalid_argument);
  // The exception type tells the causes apart: an unknown field name is an invalid argument, and a
  // value that doesn't fit a whole-number field, NaN included, is out of range. The loss limit has
  // no such integer range, so infinity there is an invalid argument.
  EXPECT_THROW(r.set("max_contracts", 1e12), std::out_of_range);
  EXPECT_THROW(r.set("max_contracts", std::nan("")), std::out_of_range);
  EXPECT_THROW(r.set("daily_loss_limit", INFINITY), std::invalid_argument);
  // The -7 is what the loop above stored last, from -7.9.
  EXPECT_EQ(r.max_contracts, -7) << "a refused value leaves the field alone";
}

TEST(BrokerAddress, HostByEnvironmentAndOverride) {
  ScopedEnv env({"HALVORA_BROKER_HOST"});
  struct Case {
    const char* name;
    std::string environment;
    // No value means the variable is unset, while an empty text means it is set but blank. Both
    // lead to the host chosen by the environment.
    std::optional<std::string> host_env;
    std::string rest;
    std::string ws;
  } cases[] = {
      {"demo", "demo", std::nullopt, "https://" HALVORA_BROKER_DEMO_HOST "/v1",
       "wss://" HALVORA_BROKER_DEMO_HOST "/v1/websocket"},
      {"Demo is live", "Demo", std::nullopt, "https://" HALVORA_BROKER_LIVE_HOST "/v1",
       "wss://" HALVORA_BROKER_LIVE_HOST "/v1/websocket"},
      {"live", "live", std::nullopt, "https://" HALVORA_BROKER_LIVE_HOST "/v1",
       "wss://" HALVORA_BROKER_LIVE_HOST "/v1/websocket"},
      {"empty override is ignored", "demo", std::string(""), "https://" HALVORA_BROKER_DEMO_HOST "/v1",
       "wss://" HALVORA_BROKER_DEMO_HOST "/v1/websocket"},
      {"override with a port, both environments", "live", std::string("127.0.0.1:8443"), "https://127.0.0.1:8443/v1",
       "wss://127.0.0.1:8443/v1/websocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one process environment, so a row without an override has to remove the variable,
    // or it would see the value of an earlier row.
    if (c.host_env) {
      env.set("HALVORA_BROKER_HOST", *c.host_env);
    } else {
      ::unsetenv("HALVORA_BROKER_HOST");
    }
    Config cfg;
    cfg.environment = c.environment;
    EXPECT_EQ(cfg.rest_base(), c.rest);
    EXPECT_EQ(cfg.ws_url(), c.ws);
  }
}

}  // namespace
}  // namespace halvora
