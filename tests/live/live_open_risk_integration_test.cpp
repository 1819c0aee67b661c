// The real binary reading open risk from the fake broker over TLS with the test CA, three scripted days:
// the open-loss ladder and the broker's limits on the stream (once per level per position, re-armed when
// flat, no read while flat, the looser-limit warning); bad reads (a malformed snapshot changes nothing,
// a failed read warns once per spell, a throttle backs the reader off while the stream carries on);
// and a polling day with open_risk_seconds 0, which never asks for a snapshot.

#include <gtest/gtest.h>

#include <thread>

#include <date/tz.h>
#include <fmt/chrono.h>

#include "app/child_process.h"
#include "live/daemon_watch.h"
#include "live/live_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::Child;
using testing::FakeBroker;
using testing::within;
using namespace std::chrono_literals;

const fs::path BINARY = HALVORA_BINARY;
const fs::path SOURCE = HALVORA_SOURCE_DIR;
const std::string SNAPSHOT = FakeBroker::SNAPSHOT_PATH;

constexpr const char* LOOSER =
    "Your daily limit ($500) is looser than the broker's auto-liquidation ($450) on APEX-50K-0001: the broker will "
    "stop you first";
constexpr const char* OPEN_CALM = "ALERT [Open loss/calm]";
constexpr const char* OPEN_URGENT = "ALERT [Open loss/urgent]";
constexpr const char* OPEN_CRITICAL = "ALERT [Open loss/critical]";
constexpr const char* BROKER_DAILY = "ALERT [Broker auto-liquidation/urgent]";
constexpr const char* BROKER_TRAILING = "ALERT [Trailing drawdown/urgent]";

std::string now_text() {
  return fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("the shipped configuration has no " + from);
  return text.replace(at, from.size(), to);
}

// The shipped configuration, reading open risk every `every` seconds; every call-out is logged even when
// it repeats one a moment ago (the ladder re-arms within a minute here).
std::string config_reading_every(const std::string& every) {
  std::string text = test_support::slurp(SOURCE / "resources/config.yaml");
  text = replaced(text, "open_risk_seconds: 2", "open_risk_seconds: " + every);
  return replaced(text, "min_repeat_seconds: 45", "min_repeat_seconds: 0");
}

class LiveOpenRiskIntegration : public ::testing::Test {
 protected:
  LiveOpenRiskIntegration() {
    const auto today = testing::desk_today();
    y = static_cast<int>(today.year());
    m = static_cast<int>(static_cast<unsigned>(today.month()));
    d = static_cast<int>(static_cast<unsigned>(today.day()));
    broker().standard_day(y, m, d, 1, "APEX-50K-0001");
    broker().set_contract(4013, "MESZ6");
    broker().accept_token("eyJrisk.token", 77);
  }

  FakeBroker& broker() { return env.broker(); }
  std::string log() const { return child ? child->err_so_far() : std::string(); }
  std::size_t lines(const char* a, const char* b = "") const { return testing::lines_with(log(), a, b); }

  void start(const std::string& config_text) {
    const fs::path folder = env.dir().path() / "conf";
    test_support::write_text(folder / "config.yaml", config_text);
    port = testing::free_port();
    child.emplace(BINARY,
                  std::vector<std::string>{"--config", (folder / "config.yaml").string(), "--mute", "--ui-port",
                                           std::to_string(port)},
                  std::map<std::string, std::string>{{"HOME", (env.dir().path() / "home").string()},
                                                     {"XDG_CONFIG_HOME", ""},
                                                     {"TRADOVATE_ACCESS_TOKEN", "eyJrisk.token"},
                                                     {"TRADOVATE_USERNAME", ""},
                                                     {"HALVORA_BROKER_HOST", broker().host()},
                                                     {"SSL_CERT_FILE", env.pki().ca_pem.string()}},
                  env.dir().path());
    ASSERT_TRUE(child->wait_until([&] {
      return child->err_so_far().find("dashboard at http://127.0.0.1:" + std::to_string(port)) != std::string::npos;
    })) << child->err_so_far();
    watch.emplace(port);
  }

  // The account's MNQ position goes to `net` by one fill of `qty` at 21000, on the stream and in the
  // broker's lists alike (the reconciliation poll then agrees with the stream).
  void trade(long long fill_id, const std::string& action, int qty, int net, long long contract_id = 4012) {
    const json fill = FakeBroker::fill(fill_id, 700 + fill_id, action, qty, 21000, now_text(), contract_id, y, m, d);
    const json position = {{"id", 300 + contract_id},  {"accountId", 1},     {"contractId", contract_id},
                           {"timestamp", now_text()},  {"netPos", net},      {"netPrice", 21000.0},
                           {"tradeDate", FakeBroker::trade_date(y, m, d)}};
    positions[contract_id] = position;
    json all = json::array();
    for (const auto& [id, p] : positions) all.push_back(p);
    broker().add_fill(fill);
    broker().set_positions(all);
    broker().ws_push_many(json::array({{{"e", "props"}, {"d", {{"entityType", "fill"}, {"eventType", "Created"},
                                                                {"entity", fill}}}},
                                       {{"e", "props"}, {"d", {{"entityType", "position"}, {"eventType", "Updated"},
                                                                {"entity", position}}}}}));
  }

  // Waits until the broker has answered `n` more snapshot reads than it had.
  bool reads_more(std::size_t n, std::chrono::milliseconds limit = 10s) {
    const std::size_t from = broker().snapshot_calls();
    return within(limit, [&] { return broker().snapshot_calls() >= from + n; });
  }

  // The open P&L the dashboard shows, in dollars to the cent (null until read).
  json open_pnl() const {
    const json a = watch->account();
    return a.is_object() ? a["open_pnl"] : json();
  }

  testing::BrokerEnv env;
  int y = 0, m = 0, d = 0;
  int port = 0;
  std::map<long long, json> positions;
  std::optional<Child> child;
  std::optional<testing::DashboardWatch> watch;
};

TEST_F(LiveOpenRiskIntegration, OpenLossLadderAndTheBrokersLimitsOnTheStream) {
  // The broker liquidates at −$450 today and trails $500 under the start-of-day net liquidation value.
  // A second entity names an account that is not the trader's: never applied.
  broker().set_auto_liqs(json::array({{{"id", 1},
                                       {"dailyLossAutoLiq", 450},
                                       {"trailingMaxDrawdown", 500},
                                       {"trailingMaxDrawdownMode", "EOD"},
                                       {"changesLocked", true}},
                                      {{"id", 99}, {"dailyLossAutoLiq", 1}}}));
  broker().set_margin_snapshots(json::array({{{"id", 1}, {"autoLiqLevel", 1200}, {"liqOnlyLevel", 1500}}}));
  broker().set_snapshot_members(1, {{"netLiqSOD", 50000}});
  start(config_reading_every("1"));
  ASSERT_TRUE(within(30s, [&] { return watch->feed() == "stream"; })) << log();

  // The trader's own limit is looser than the broker's: one WARNING line, and the cockpit says so.
  ASSERT_TRUE(within(5s, [&] { return lines(LOOSER) == 1; })) << log();
  EXPECT_EQ(lines("WARNING", LOOSER), 1u) << log();
  ASSERT_TRUE(within(5s, [&] { return watch->account()["broker"].is_object(); })) << log();
  const json broker_block = watch->account()["broker"];
  EXPECT_EQ(broker_block["daily_auto_liq"], 450);
  EXPECT_EQ(broker_block["trailing_mode"], "EOD");
  EXPECT_EQ(broker_block["auto_liq_level"], 1200);
  EXPECT_EQ(broker_block["looser"], LOOSER);
  EXPECT_EQ(log().find("acct 99"), std::string::npos) << log();

  // Flat: three read intervals pass without a single read.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(broker().snapshot_calls(), 0u);

  // A position opens: read at once after the fill, then every second.
  trade(1, "Buy", 1, 1);
  ASSERT_TRUE(reads_more(1)) << log();
  ASSERT_TRUE(within(5s, [&] { return open_pnl() == 0; })) << log();

  // 72 % of the daily limit, $90 from the broker's liquidation: calm, and the broker's 25 % call-out.
  broker().set_open_pnl(1, -360);
  ASSERT_TRUE(within(10s, [&] { return lines(OPEN_CALM) == 1 && lines(BROKER_DAILY) == 1; })) << log();
  EXPECT_EQ(lines(OPEN_CALM, "Open loss −$360 on MNQZ6. If you close here you're at 72 % of your daily limit."), 1u)
      << log();
  EXPECT_EQ(lines(BROKER_TRAILING), 0u);
  EXPECT_TRUE(within(5s, [&] { return open_pnl() == -360; })) << log();
  // 92 %: urgent; past the broker's liquidation and $40 above its trailing threshold.
  broker().set_open_pnl(1, -460);
  ASSERT_TRUE(within(10s, [&] { return lines(OPEN_URGENT) == 1 && lines(BROKER_DAILY) == 2; })) << log();
  ASSERT_TRUE(within(5s, [&] { return lines(BROKER_TRAILING, "$40 above the broker's trailing drawdown") == 1; }))
      << log();
  // A little worse is no new level: nothing more.
  broker().set_open_pnl(1, -470);
  ASSERT_TRUE(reads_more(3)) << log();
  EXPECT_EQ(lines(OPEN_URGENT), 1u);
  EXPECT_EQ(lines(BROKER_DAILY), 2u);
  EXPECT_EQ(lines(BROKER_TRAILING), 1u);
  // 102 %: critical.
  broker().set_open_pnl(1, -510);
  ASSERT_TRUE(within(10s, [&] { return lines(OPEN_CRITICAL) == 1; })) << log();
  EXPECT_TRUE(within(5s, [&] { return watch->saw_alert_containing("Open loss −$510 on MNQZ6"); }));

  // Flat at break-even: the reads stop.
  broker().set_open_pnl(1, 0);
  trade(2, "Sell", 1, 0);
  ASSERT_TRUE(within(10s, [&] { return open_pnl() == 0; })) << log();
  std::this_thread::sleep_for(1500ms);
  const std::size_t flat_reads = broker().snapshot_calls();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(broker().snapshot_calls(), flat_reads) << "no read while flat";

  // A new position: the ladder was re-armed by going flat; the broker's call-outs stay once a day.
  trade(3, "Buy", 1, 1);
  broker().set_open_pnl(1, -380);
  ASSERT_TRUE(within(10s, [&] { return lines(OPEN_CALM) == 2; })) << log();
  ASSERT_TRUE(reads_more(2)) << log();
  EXPECT_EQ(lines(BROKER_DAILY), 2u);
  EXPECT_EQ(lines(OPEN_URGENT), 1u);

  // A margin snapshot pushed on the stream reaches the cockpit.
  broker().ws_push_entity("marginSnapshot", {{"id", 1}, {"autoLiqLevel", 900}, {"liqOnlyLevel", 1100}}, "Updated");
  EXPECT_TRUE(within(5s, [&] { return watch->account()["broker"]["auto_liq_level"] == 900; })) << log();

  EXPECT_EQ(lines(LOOSER), 1u) << "said once";
  EXPECT_EQ(log().find("eyJ"), std::string::npos) << "no token may reach the log";
}

TEST_F(LiveOpenRiskIntegration, BadReadsChangeNothingAndThrottlesSpareTheFeed) {
  start(config_reading_every("1"));
  ASSERT_TRUE(within(30s, [&] { return watch->feed() == "stream"; })) << log();
  broker().set_open_pnl(1, -100);
  trade(1, "Buy", 1, 1);
  ASSERT_TRUE(within(10s, [&] { return open_pnl() == -100; })) << log();

  // Unreadable members count as unknown: the figure shown stays, one warning however often it comes.
  broker().always(SNAPSHOT, testing::TestReply::json({{"openPnL", "abc"}, {"netLiq", nullptr}}));
  const std::string unreadable =
      "the broker's cash-balance snapshot for account 1 has unreadable openPnL — counted as unknown";
  ASSERT_TRUE(reads_more(3)) << log();
  EXPECT_EQ(lines("WARNING", unreadable.c_str()), 1u) << log();
  // Members missing altogether say nothing new either.
  broker().always(SNAPSHOT, testing::TestReply::json({{"errorText", ""}}));
  ASSERT_TRUE(reads_more(2)) << log();
  EXPECT_EQ(open_pnl(), -100);
  EXPECT_EQ(lines("ALERT [Open loss"), 0u) << log();

  // A failed read: warned once per spell, then quiet until a read succeeds.
  broker().always(SNAPSHOT, testing::TestReply::json({{"errorText", "Account is locked"}}));
  ASSERT_TRUE(reads_more(3)) << log();
  const char* failed = "open P&L read failed for APEX-50K-0001: Tradovate said: Account is locked";
  EXPECT_EQ(lines("WARNING", failed), 1u) << log();
  broker().clear_scripts();
  ASSERT_TRUE(within(10s, [&] { return lines("open P&L read for APEX-50K-0001 works again") == 1; })) << log();
  broker().always(SNAPSHOT, testing::answer(503));
  ASSERT_TRUE(within(10s, [&] {
    return lines("WARNING", "open P&L read failed for APEX-50K-0001: Tradovate answered HTTP 503") == 1;
  })) << log();
  EXPECT_EQ(lines("WARNING", failed), 1u);

  // The broker throttles the reads: they back off, and a fill on the stream is still called out at once.
  broker().always(SNAPSHOT, testing::answer(429));
  ASSERT_TRUE(within(15s, [&] { return lines("WARNING", "open P&L reads rate-limited by the broker — backing off") >= 2; }))
      << log();
  trade(2, "Buy", 6, 6, 4013);  // over the 4-contract cap
  ASSERT_TRUE(within(5s, [&] { return lines("ALERT [", "MESZ6") >= 1; })) << log();
  EXPECT_EQ(watch->feed(), "stream");
  broker().clear_scripts();
  broker().set_open_pnl(1, -380);
  ASSERT_TRUE(within(40s, [&] { return lines(OPEN_CALM) == 1; })) << log();
  EXPECT_EQ(log().find("live auth lost"), std::string::npos) << log();
  EXPECT_EQ(log().find("live connection error"), std::string::npos) << log();
}

TEST_F(LiveOpenRiskIntegration, SwitchedOffItNeverAsksAndThePollReadsTheBrokersLimits) {
  broker().set_auto_liqs(json::array({{{"id", 1}, {"dailyLossAutoLiq", 450}}}));
  start(test_support::polling_only(config_reading_every("0")));
  ASSERT_TRUE(within(30s, [&] { return watch->feed() == "poll"; })) << log();
  ASSERT_TRUE(within(5s, [&] { return lines("WARNING", LOOSER) == 1; })) << log();
  ASSERT_TRUE(within(5s, [&] { return watch->account()["broker"].is_object(); })) << log();
  EXPECT_EQ(watch->account()["broker"]["daily_auto_liq"], 450);

  // A position opens (the poll sees it) and stays open over two more polls: still no snapshot read.
  broker().add_fill(FakeBroker::fill(1, 701, "Buy", 1, 21000, now_text(), 4012, y, m, d));
  broker().set_positions(json::array({{{"id", 301}, {"accountId", 1}, {"contractId", 4012}, {"netPos", 1},
                                       {"netPrice", 21000.0}, {"tradeDate", FakeBroker::trade_date(y, m, d)}}}));
  ASSERT_TRUE(within(12s, [&] { return !watch->account()["positions"].empty(); })) << log();
  const std::size_t polls = broker().count("/fill/list");
  ASSERT_TRUE(within(20s, [&] { return broker().count("/fill/list") >= polls + 2; })) << log();
  EXPECT_EQ(broker().snapshot_calls(), 0u);
  EXPECT_EQ(open_pnl(), nullptr);
  // The broker's limits are read with the accounts, not at every poll.
  EXPECT_EQ(broker().count("/userAccountAutoLiq/list"), 1u);
  EXPECT_EQ(lines(LOOSER), 1u);
}

}  // namespace
}  // namespace halvora
