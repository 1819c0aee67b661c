/*
 * Checks the path from raw broker input to typed events: parse_ts turns timestamp text into
 * instants, normalize_entity turns a type name and a JSON object into an Event, and
 * event_account_id and event_ts read the account and time back out of it. Most tests walk a table
 * of named cases, with SCOPED_TRACE putting the case name into any failure. Bad input meets two
 * policies here. Fills, positions, orders and cash balances throw a NormalizeError that names the
 * key, while the broker's own risk figures leave an unreadable value empty and list its name in
 * bad_members.
 */
#include "events/events.h"

#include <limits>

#include <gtest/gtest.h>

#include <date/date.h>

namespace halvora {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds an expected instant from calendar parts through the date library, so the parser is never
// checked against its own result. The time of day is added to midnight UTC: 14h + 30min adds
// 52,200 seconds. The date itself is not checked for validity here, so callers must pass a real
// one.
Instant utc(int y, unsigned mo, unsigned d, std::chrono::microseconds tod) {
  return Instant{date::sys_days{date::year{y} / mo / d}.time_since_epoch()} + tod;
}

// An offset is subtracted to reach UTC: 16:30 at +02:00, 09:30 at -05:00 and 00:30 on 2 June at
// +10:00 all land on 14:30 on 1 June. Digits after the sixth decimal are cut, not rounded, so
// .1234569 gives 123456 microseconds and not 123457.
TEST(ParseTs, ReadsIsoDateTimesAsUtcInstants) {
  const Instant base = utc(2026, 6, 1, 14h + 30min);
  struct Case {
    const char* name;
    const char* input;
    Instant expected;
  } cases[] = {
      {"zulu", "2026-06-01T14:30:00Z", base},
      {"lower-case zulu", "2026-06-01t14:30:00z", base},
      {"no offset is utc", "2026-06-01T14:30:00", base},
      {"colon offset", "2026-06-01T16:30:00+02:00", base},
      {"compact offset", "2026-06-01T09:30:00-0500", base},
      {"hour-only offset", "2026-06-01T09:30:00-05", base},
      {"offset crossing midnight", "2026-06-02T00:30:00+10:00", base},
      {"no seconds", "2026-06-01T14:30Z", base},
      {"space separator", "2026-06-01 14:30:00+00:00", base},
      {"date only", "2026-06-01", utc(2026, 6, 1, 0us)},
      {"tenths", "2026-06-01T14:30:00.5Z", base + 500ms},
      {"microseconds", "2026-06-01T14:30:00.123456Z", base + 123456us},
      {"beyond microseconds is cut", "2026-06-01T14:30:00.1234569Z", base + 123456us},
      {"comma fraction", "2026-06-01T14:30:00,25+00:00", base + 250ms},
      {"leap day", "2024-02-29T00:00:00Z", utc(2024, 2, 29, 0us)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ts(std::string_view(c.input)), c.expected);
  }
}

// Each text breaks one rule, so a failing case points at one check. February 30 has a month and a
// day that are each in range, which means the parser must look at the whole date. The trailing
// junk case requires the text to be read to its end.
TEST(ParseTs, RejectsTextThatIsNoDateTime) {
  struct Case {
    const char* name;
    const char* input;
  } cases[] = {
      {"words", "yesterday"},       {"month 13", "2026-13-01T00:00:00Z"}, {"Feb 30", "2026-02-30T00:00:00Z"},
      {"hour 25", "2026-06-01T25:00:00Z"}, {"minute 60", "2026-06-01T10:60:00Z"},
      {"trailing junk", "2026-06-01T10:00:00Zjunk"}, {"bad offset", "2026-06-01T10:00:00+2"},
      {"empty fraction", "2026-06-01T10:00:00.Z"}, {"offset hour 24", "2026-06-01T10:00:00+24:00"},
      {"short year", "26-06-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only NormalizeError passes. A standard library exception leaking out of the number parsing
    // would fail the case.
    EXPECT_THROW(parse_ts(std::string_view(c.input)), NormalizeError);
  }
}

// The clock readings taken before and after the two calls bracket the result, since the exact
// moment cannot be known.
TEST(ParseTs, AbsentOrEmptyIsNow) {
  const auto before = std::chrono::system_clock::now();
  const Instant absent = parse_ts(std::nullopt);
  const Instant empty = parse_ts(std::string_view(""));
  const auto after = std::chrono::system_clock::now();
  for (Instant t : {absent, empty}) {
    // The lower bound is floored because the clock may tick finer than the microseconds an event
    // keeps. A call at 0.4 microseconds past a tick may return the tick itself, which is earlier
    // than the raw reading. The upper bound needs no such care, because cutting only makes the
    // result earlier.
    EXPECT_GE(t, std::chrono::floor<std::chrono::microseconds>(before));
    EXPECT_LE(t, after);
  }
}

// The same moment as TS_TEXT below: entities carry the text and expected events the value, so the
// two must be changed together.
const Instant TS = utc(2026, 6, 1, 14h + 30min);
constexpr const char* TS_TEXT = "2026-06-01T14:30:00Z";

// Type names match in any letter case. An absent number becomes 0 and an absent text "", while
// members the event has no place for, such as tradeDate, are dropped. JSON fractions are cut
// towards zero for whole-number fields: 4012.9 gives 4012 and -4.7 gives -4. Numeric text may have
// blanks around it. An account takes its nickname if that is not empty, then its name even if
// empty, and last "acct" with its id.
TEST(NormalizeEntity, MapsEveryKindWithItsDefaults) {
  struct Case {
    const char* name;
    const char* type;
    // The JSON library reads a braced list of pairs that each start with a string as an object.
    // That is why these nested braces give objects and not arrays.
    json entity;
    // Event is a variant, so comparing it checks the kind first and then the fields of that kind.
    Event expected;
  } cases[] = {
      {"full fill", "fill",
       {{"id", 9001}, {"contractId", 4012}, {"timestamp", TS_TEXT}, {"action", "Buy"}, {"qty", 2},
        {"price", 18250.25}, {"accountId", 17}, {"orderId", 55}, {"tradeDate", "dropped"}},
       Fill{TS, 9001, 4012, "Buy", 2, 18250.25, 17, 55}},
      {"fill defaults", "Fill", {{"id", 1}, {"contractId", 2}, {"timestamp", TS_TEXT}}, Fill{TS, 1, 2, "", 0, 0.0, 0, 0}},
      {"fill null account and order", "fill",
       {{"id", 1}, {"contractId", 2}, {"timestamp", TS_TEXT}, {"accountId", nullptr}, {"orderId", nullptr}},
       Fill{TS, 1, 2, "", 0, 0.0, 0, 0}},
      {"fill empty account text, zero order", "fill",
       {{"id", 1}, {"contractId", 2}, {"timestamp", TS_TEXT}, {"accountId", ""}, {"orderId", 0}},
       Fill{TS, 1, 2, "", 0, 0.0, 0, 0}},
      {"numbers as text, fractions cut", "fill",
       {{"id", "77"}, {"contractId", 4012.9}, {"timestamp", TS_TEXT}, {"qty", " 3 "}, {"price", "101.5"},
        {"accountId", "17"}, {"orderId", -4.7}},
       Fill{TS, 77, 4012, "", 3, 101.5, 17, -4}},
      {"position", "position",
       {{"contractId", 4012}, {"timestamp", TS_TEXT}, {"netPos", -3}, {"netPrice", 99.5}, {"accountId", 17}},
       PositionUpdate{TS, 4012, -3, 17, 99.5}},
      {"position defaults, null price", "POSITION", {{"contractId", 4012}, {"timestamp", TS_TEXT}, {"netPrice", nullptr}},
       PositionUpdate{TS, 4012, 0, 0, 0.0}},
      {"order", "order", {{"id", 55}, {"timestamp", TS_TEXT}, {"ordStatus", "Filled"}, {"accountId", 17}},
       OrderUpdate{TS, 55, "Filled", 17}},
      {"order without status", "Order", {{"id", 55}, {"timestamp", TS_TEXT}}, OrderUpdate{TS, 55, "", 0}},
      {"cash balance camel case", "cashBalance",
       {{"timestamp", TS_TEXT}, {"amount", 50210.5}, {"accountId", 17}, {"realizedPnL", -120.0}, {"amountSOD", 50330.5}},
       CashUpdate{TS, 50210.5, 17, -120.0, 50330.5, {}}},
      {"cash balance nulls", "CashBalance",
       {{"timestamp", TS_TEXT}, {"amount", 10}, {"realizedPnL", nullptr}, {"amountSOD", nullptr}},
       CashUpdate{TS, 10.0, 0, 0.0, 0.0, {}}},
      {"cash balance without amount", "cashbalance", {{"timestamp", TS_TEXT}}, CashUpdate{TS, 0.0, 0, 0.0, 0.0, {}}},
      {"contract", "contract", {{"id", 4012}, {"name", "NQU6"}}, ContractInfo{4012, "NQU6"}},
      {"contract without name", "contract", {{"id", 4012}}, ContractInfo{4012, "?"}},
      {"account nickname wins", "account", {{"id", 7}, {"nickname", "Eval A"}, {"name", "DEMO123"}},
       AccountInfo{7, "Eval A"}},
      {"account empty nickname falls to name", "account", {{"id", 7}, {"nickname", ""}, {"name", "DEMO123"}},
       AccountInfo{7, "DEMO123"}},
      {"account name kept even when empty", "account", {{"id", 7}, {"name", ""}}, AccountInfo{7, ""}},
      {"account without names", "account", {{"id", 7}, {"nickname", ""}}, AccountInfo{7, "acct 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalize_entity(c.type, c.entity);
    // This has to be an ASSERT, since the next line dereferences the optional. It also ends the
    // test, so later cases do not run after an empty result.
    ASSERT_TRUE(got.has_value());
    // Compared inside EXPECT_TRUE, so a failure shows the case name but not the two events.
    EXPECT_TRUE(*got == c.expected);
  }
}

// An unhandled type is not an error: it gives an empty optional, even with a usable id. "fills"
// shows that the whole name must match, not just its beginning.
TEST(NormalizeEntity, OtherKindsGiveNothing) {
  for (const char* type : {"user", "executionReport", "", "fills"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(normalize_entity(type, json{{"id", 1}}).has_value());
  }
}

// A null timestamp counts the same as an absent one for a fill, and both take the current time.
TEST(NormalizeEntity, MissingTimestampIsNow) {
  const auto before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Both elements are spelled as json so that the braces form a list of two JSON values to loop
  // over.
  for (const json& e : {json{{"id", 1}, {"contractId", 2}}, json{{"id", 1}, {"contractId", 2}, {"timestamp", nullptr}}}) {
    // std::get throws if the event is some other kind, which fails the test.
    auto f = std::get<Fill>(*normalize_entity("fill", e));
    EXPECT_GE(f.ts, before);
    EXPECT_LE(f.ts, std::chrono::system_clock::now());
  }
}

// A null is treated by field: for accountId, orderId, netPrice, realizedPnL and amountSOD it means
// 0, but for an id, qty, price, netPos or amount it is an error. Whole numbers in text must really
// be whole, so "1.5" is refused although a JSON number with a fraction is cut. The quantity limit
// lies far below the 64-bit range, as 1000000001 already fails.
TEST(NormalizeEntity, BadEntitiesFailNamingTheKey) {
  struct Case {
    const char* name;
    const char* type;
    // The lowest 64-bit value is written as -9223372036854775807ll - 1, because the literal
    // 9223372036854775808 does not fit a signed type before the minus is applied.
    json entity;
    const char* names;  // text the error must contain
  } cases[] = {
      {"fill without id", "fill", {{"contractId", 2}}, "\"id\""},
      {"fill without contract", "fill", {{"id", 1}}, "\"contractId\""},
      {"position without contract", "position", {{"netPos", 1}}, "\"contractId\""},
      {"order without id", "order", {{"ordStatus", "Working"}}, "\"id\""},
      {"contract without id", "contract", {{"name", "NQU6"}}, "\"id\""},
      {"account without id", "account", {{"name", "x"}}, "\"id\""},
      {"null id", "fill", {{"id", nullptr}, {"contractId", 2}}, "\"id\""},
      {"null qty", "fill", {{"id", 1}, {"contractId", 2}, {"qty", nullptr}}, "\"qty\""},
      {"null price", "fill", {{"id", 1}, {"contractId", 2}, {"price", nullptr}}, "\"price\""},
      {"null netPos", "position", {{"contractId", 2}, {"netPos", nullptr}}, "\"netPos\""},
      {"null amount", "cashBalance", {{"amount", nullptr}}, "\"amount\""},
      {"price not a number", "fill", {{"id", 1}, {"contractId", 2}, {"price", "abc"}}, "\"price\""},
      {"price nan text", "fill", {{"id", 1}, {"contractId", 2}, {"price", "nan"}}, "\"price\""},
      {"qty with fraction text", "fill", {{"id", 1}, {"contractId", 2}, {"qty", "1.5"}}, "\"qty\""},
      {"qty as bool", "fill", {{"id", 1}, {"contractId", 2}, {"qty", true}}, "\"qty\""},
      {"id out of range", "fill", {{"id", 1e30}, {"contractId", 2}}, "\"id\""},
      {"id 1e300", "order", {{"id", 1e300}}, "\"id\""},
      {"id 2^64-1", "contract", {{"id", 18446744073709551615ull}}, "\"id\""},
      {"qty 2^63-1", "fill", {{"id", 1}, {"contractId", 2}, {"qty", 9223372036854775807ll}}, "\"qty\""},
      {"qty -2^63", "fill", {{"id", 1}, {"contractId", 2}, {"qty", -9223372036854775807ll - 1}}, "\"qty\""},
      {"qty 1e300", "fill", {{"id", 1}, {"contractId", 2}, {"qty", 1e300}}, "\"qty\""},
      {"qty just over a billion", "fill", {{"id", 1}, {"contractId", 2}, {"qty", 1000000001}}, "\"qty\""},
      {"netPos 2^63-1 as text", "position", {{"contractId", 2}, {"netPos", "9223372036854775807"}}, "\"netPos\""},
      {"netPos -2^63", "position", {{"contractId", 2}, {"netPos", -9223372036854775807ll - 1}}, "\"netPos\""},
      {"netPos 1e300", "position", {{"contractId", 2}, {"netPos", -1e300}}, "\"netPos\""},
      {"account id text", "fill", {{"id", 1}, {"contractId", 2}, {"accountId", "seventeen"}}, "\"accountId\""},
      {"bad timestamp", "fill", {{"id", 1}, {"contractId", 2}, {"timestamp", "06/01/2026 10:00"}}, "\"timestamp\""},
      {"numeric timestamp", "order", {{"id", 1}, {"timestamp", 1780000000}}, "\"timestamp\""},
      {"not an object", "fill", json::array({1, 2}), "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_THROW cannot look at the message, so the exception is caught by hand and a call that
    // returns is reported as a failure. An exception of another type escapes and fails the whole
    // test.
    try {
      normalize_entity(c.type, c.entity);
      ADD_FAILURE() << "no error";
    } catch (const NormalizeError& e) {
      // The quote marks are part of the text searched for. A bare id would also be found inside a
      // word such as "invalid".
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

// A contract belongs to no account and reports 0, while an account reports its own id. Contract
// and account records carry no time of their own, and the account case shows that the answer is
// then empty.
TEST(EventAccessors, AccountAndTimestampByKind) {
  EXPECT_EQ(event_account_id(Fill{TS, 1, 2, "Buy", 1, 1.0, 17, 0}), 17);
  EXPECT_EQ(event_account_id(ContractInfo{4012, "NQU6"}), 0);
  EXPECT_EQ(event_account_id(AccountInfo{9, "x"}), 9);
  EXPECT_EQ(event_ts(CashUpdate{TS, 1.0, 3, 0, 0, {}}), TS);
  EXPECT_FALSE(event_ts(AccountInfo{9, "x"}).has_value());
}

// The broker's own figures: cash-balance snapshots, auto-liquidation settings and margin snapshots.
TEST(NormalizeEntity, BrokerFiguresMapEveryMember) {
  // The values are given by position, in the order the first case lists its JSON members, and the
  // last {} is the empty list of unreadable members. Both the numeric and the text case must
  // produce this same event, so "1.1e3" has to read as 1100.
  OpenRiskUpdate full_snapshot{TS, 17, -420.5, 49579.5, -100, 49900, 250, 1200, 1100, 50000, {}};
  // marginPercentageAlert appears in the matching entity but has no field here, so it must be
  // dropped without being reported as unreadable.
  BrokerLimits full_limits{TS, 17, 1000, 2500, 3000, 800, 2500, 50100, "RealTime", true, {}};
  struct Case {
    const char* name;
    const char* type;
    json entity;
    // An empty {} stands for an unknown figure, which is not equal to 0. A snapshot with nothing
    // but its account must therefore not look like one whose figures are all zero.
    Event expected;
  } cases[] = {
      {"cash-balance snapshot", "cashBalanceSnapshot",
       {{"accountId", 17}, {"timestamp", TS_TEXT}, {"openPnL", -420.5}, {"netLiq", 49579.5}, {"realizedPnL", -100},
        {"totalCashValue", 49900}, {"weekRealizedPnL", 250}, {"initialMargin", 1200}, {"maintenanceMargin", 1100},
        {"netLiqSOD", 50000}, {"errorText", ""}},
       full_snapshot},
      {"snapshot members as numeric text, type in any case", "CASHBALANCESNAPSHOT",
       {{"accountId", "17"}, {"timestamp", TS_TEXT}, {"openPnL", " -420.5 "}, {"netLiq", "49579.5"},
        {"realizedPnL", "-100"}, {"totalCashValue", "49900"}, {"weekRealizedPnL", "250"}, {"initialMargin", "1200"},
        {"maintenanceMargin", "1.1e3"}, {"netLiqSOD", "50000"}},
       full_snapshot},
      {"snapshot with nothing but its account", "cashBalanceSnapshot", {{"accountId", 17}, {"timestamp", TS_TEXT}},
       OpenRiskUpdate{TS, 17, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
      {"auto-liquidation settings", "userAccountAutoLiq",
       {{"id", 17}, {"timestamp", TS_TEXT}, {"dailyLossAutoLiq", 1000}, {"weeklyLossAutoLiq", 2500},
        {"dailyProfitAutoLiq", 3000}, {"dailyLossAlert", 800}, {"trailingMaxDrawdown", 2500},
        {"trailingMaxDrawdownLimit", 50100}, {"trailingMaxDrawdownMode", "RealTime"}, {"changesLocked", true},
        {"marginPercentageAlert", 90}},
       full_limits},
      {"settings without a time or members", "useraccountautoliq", {{"id", "17"}},
       BrokerLimits{std::nullopt, 17, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
      {"settings with null members", "userAccountAutoLiq",
       {{"id", 17}, {"timestamp", nullptr}, {"dailyLossAutoLiq", nullptr}, {"trailingMaxDrawdownMode", nullptr},
        {"changesLocked", nullptr}},
       BrokerLimits{std::nullopt, 17, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
      {"margin snapshot", "marginSnapshot",
       {{"id", 17}, {"timestamp", TS_TEXT}, {"autoLiqLevel", 48000}, {"liqOnlyLevel", 48500},
        {"totalUsedMargin", "1200.5"}},
       MarginUpdate{TS, 17, 48000, 48500, 1200.5, {}}},
      {"margin snapshot without a time", "MarginSnapshot", {{"id", 17}}, MarginUpdate{std::nullopt, 17, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalize_entity(c.type, c.entity);
    ASSERT_TRUE(got.has_value());
    // Also proves that readable, absent and null members leave the list of unreadable names empty,
    // since that list is part of the event.
    EXPECT_TRUE(*got == c.expected);
  }
}

// A figure the broker sent but that cannot be read is unknown, never 0, and is named for one warning;
// an absent or null one is simply unknown.
TEST(NormalizeEntity, UnreadableBrokerFiguresAreUnknownAndNamed) {
  // The JSON library refuses a bare 1e999 in text; a value that large reaches a record only as infinity.
  const json inf = std::numeric_limits<double>::infinity();
  // The value stays a float in memory. Writing it out as JSON text would turn it into null, so
  // these records are built directly and never parsed from text.
  const json not_a_number = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    json value;  // absent when discarded
    // Whether the member must appear in bad_members. The figure itself is expected to be empty in
    // every case, named or not.
    bool named;
  } cases[] = {
      {"absent", json(json::value_t::discarded), false},
      {"null", nullptr, false},
      {"a word", "abc", true},
      {"empty text", "", true},
      {"text of a number too large", "1e999", true},
      {"nan as text", "nan", true},
      {"infinity", inf, true},
      {"minus infinity", -inf.get<double>(), true},
      {"not a number", not_a_number, true},
      {"a flag", true, true},
      {"a list", json::array({1}), true},
      {"an object", json{{"v", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each record pairs the figure under test with a good one, so that one bad value cannot take
    // the rest of the record with it unnoticed.
    json snapshot{{"accountId", 17}, {"timestamp", TS_TEXT}, {"netLiq", 50000}};
    json limits{{"id", 17}, {"dailyLossAutoLiq", 1000}};
    json margin{{"id", 17}, {"liqOnlyLevel", 48500}};
    // Null is a case of its own, so the discarded value serves as the marker for leaving the
    // member out altogether.
    if (!c.value.is_discarded()) {
      snapshot["openPnL"] = c.value;
      limits["trailingMaxDrawdown"] = c.value;
      margin["autoLiqLevel"] = c.value;
    }
    const auto named = [&](const char* member) { return c.named ? std::vector<std::string>{member} : std::vector<std::string>{}; };

    // The event is moved out of a temporary into a value of its own, so it outlives the call that
    // made it.
    const auto u = std::get<OpenRiskUpdate>(*normalize_entity("cashBalanceSnapshot", snapshot));
    EXPECT_FALSE(u.open_pnl.has_value());
    EXPECT_EQ(u.net_liq, 50000.0) << "the readable members stay";
    // The whole list is compared, so a good member named by mistake fails as surely as a bad one
    // left out.
    EXPECT_EQ(u.bad_members, named("openPnL"));

    const auto b = std::get<BrokerLimits>(*normalize_entity("userAccountAutoLiq", limits));
    EXPECT_FALSE(b.trailing_max_drawdown.has_value());
    EXPECT_EQ(b.daily_loss_auto_liq, 1000.0);
    EXPECT_EQ(b.bad_members, named("trailingMaxDrawdown"));

    const auto m = std::get<MarginUpdate>(*normalize_entity("marginSnapshot", margin));
    EXPECT_FALSE(m.auto_liq_level.has_value());
    EXPECT_EQ(m.liq_only_level, 48500.0);
    EXPECT_EQ(m.bad_members, named("autoLiqLevel"));
  }

  // Every unreadable member is named, in the order read; the mode and lock take only text and flags.
  const auto b = std::get<BrokerLimits>(*normalize_entity(
      "userAccountAutoLiq", json{{"id", 17}, {"dailyLossAutoLiq", "x"}, {"trailingMaxDrawdownMode", 1},
                                 {"changesLocked", "yes"}, {"dailyLossAlert", json::array()}}));
  // The expected order is the reader's own. It follows neither the entity as written, where
  // dailyLossAlert comes last, nor the alphabet, which would put changesLocked first.
  EXPECT_EQ(b.bad_members,
            (std::vector<std::string>{"dailyLossAutoLiq", "dailyLossAlert", "trailingMaxDrawdownMode", "changesLocked"}));
  // The number 1 is not turned into the text "1", and below, "yes" is not taken for true.
  EXPECT_FALSE(b.trailing_max_drawdown_mode.has_value());
  EXPECT_FALSE(b.changes_locked.has_value());
}

// A figure is of no use without its account, so here a missing, null or zero accountId is refused,
// although a fill accepts all three as 0. Snapshots name the account in accountId, settings and
// margin records in id. Only the other figures get the lenient reading: a bad timestamp still
// throws.
TEST(NormalizeEntity, BrokerFiguresWithoutTheirAccountAreRefused) {
  struct Case {
    const char* name;
    const char* type;
    json entity;
    const char* names;
  } cases[] = {
      {"snapshot without accountId", "cashBalanceSnapshot", {{"openPnL", -5}}, "\"accountId\""},
      {"snapshot with accountId null", "cashBalanceSnapshot", {{"accountId", nullptr}, {"openPnL", -5}}, "\"accountId\""},
      {"snapshot with accountId 0", "cashBalanceSnapshot", {{"accountId", 0}}, "\"accountId\""},
      {"snapshot with accountId text", "cashBalanceSnapshot", {{"accountId", "seventeen"}}, "\"accountId\""},
      {"snapshot with a bad timestamp", "cashBalanceSnapshot", {{"accountId", 17}, {"timestamp", "soon"}},
       "\"timestamp\""},
      {"settings without id", "userAccountAutoLiq", {{"dailyLossAutoLiq", 1000}}, "\"id\""},
      {"margin without id", "marginSnapshot", {{"id", nullptr}}, "\"id\""},
      {"settings not an object", "userAccountAutoLiq", json::array(), "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      normalize_entity(c.type, c.entity);
      ADD_FAILURE() << "no error";
    } catch (const NormalizeError& e) {
      // Printing the message on failure shows which key was blamed instead of the expected one.
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

// The three kinds use different account numbers, so an accessor that reads the wrong record is
// caught. A missing time stays empty instead of becoming the current time, so a caller can tell
// that the broker gave none.
TEST(EventAccessors, BrokerFiguresCarryTheirAccountAndOnlyTheirOwnTime) {
  EXPECT_EQ(event_account_id(OpenRiskUpdate{TS, 17, {}, {}, {}, {}, {}, {}, {}, {}, {}}), 17);
  EXPECT_EQ(event_account_id(BrokerLimits{std::nullopt, 18, {}, {}, {}, {}, {}, {}, {}, {}, {}}), 18);
  EXPECT_EQ(event_account_id(MarginUpdate{std::nullopt, 19, {}, {}, {}, {}}), 19);
  EXPECT_EQ(event_ts(OpenRiskUpdate{TS, 17, {}, {}, {}, {}, {}, {}, {}, {}, {}}), TS);
  EXPECT_FALSE(event_ts(BrokerLimits{std::nullopt, 18, {}, {}, {}, {}, {}, {}, {}, {}, {}}).has_value());
  EXPECT_EQ(event_ts(MarginUpdate{TS, 19, {}, {}, {}, {}}), TS);
}

}  // namespace
}  // namespace halvora
