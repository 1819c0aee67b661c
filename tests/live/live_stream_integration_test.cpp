// The real binary on the broker's streaming feed, against the fake broker over TLS with the test CA:
// a fill pushed on the stream is called out with no poll in between; the stream dies and the poll takes
// over at its 8 s pace; a fill made while the stream was down is judged once; a token renewal keeps
// the stream; "feed: poll" never opens one; a refused authorization is a rejection like REST's.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <date/tz.h>
#include <fmt/chrono.h>

#include "app/child_process.h"
#include "live/daemon_watch.h"
#include "live/live_support.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::Child;
using Clock = std::chrono::steady_clock;

const fs::path BINARY = HALVORA_BINARY;
const fs::path SOURCE = HALVORA_SOURCE_DIR;

using testing::desk_today;
using testing::free_port;

std::string now_text() {
  return fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

using testing::DashboardWatch;
using testing::within;

// Call-outs in the log that name the symbol.
std::size_t callouts_naming(const std::string& log, const std::string& symbol) {
  return testing::lines_with(log, "ALERT [", symbol);
}

class LiveStreamIntegration : public ::testing::Test {
 protected:
  LiveStreamIntegration() {
    const auto today = desk_today();
    y = static_cast<int>(today.year());
    m = static_cast<int>(static_cast<unsigned>(today.month()));
    d = static_cast<int>(static_cast<unsigned>(today.day()));
    broker().standard_day(y, m, d, 1, "APEX-50K-0001");
    broker().accept_token("eyJstream.token", 77);
    broker().set_contract(4013, "MESZ6");
    broker().set_contract(4014, "MYMZ6");
  }

  testing::FakeBroker& broker() { return env.broker(); }

  // A 6-lot on a desk whose cap is 4 contracts: an oversize call-out naming the contract, whatever the
  // hour. Each contract is called out once while it stays oversize.
  json big_fill(long long id, long long contract_id) const {
    return testing::FakeBroker::fill(id, 500 + id, "Buy", 6, 5000.25, now_text(), contract_id, y, m, d);
  }

  void start(const std::string& config_text) {
    const fs::path folder = env.dir().path() / "conf";
    fs::create_directories(folder);
    test_support::write_text(folder / "config.yaml", config_text);
    port = free_port();
    child.emplace(BINARY, std::vector<std::string>{"--config", (folder / "config.yaml").string(), "--mute", "--ui-port",
                                                   std::to_string(port)},
                  std::map<std::string, std::string>{{"HOME", (env.dir().path() / "home").string()},
                                                     {"XDG_CONFIG_HOME", ""},
                                                     {"TRADOVATE_ACCESS_TOKEN", "eyJstream.token"},
                                                     {"TRADOVATE_USERNAME", ""},
                                                     {"HALVORA_BROKER_HOST", broker().host()},
                                                     {"SSL_CERT_FILE", env.pki().ca_pem.string()}},
                  env.dir().path());
    ASSERT_TRUE(child->wait_until([&] {
      return child->err_so_far().find("dashboard at http://127.0.0.1:" + std::to_string(port)) != std::string::npos;
    })) << child->err_so_far();
    watch.emplace(port);
  }

  std::string log() const { return child ? child->err_so_far() : std::string(); }

  testing::BrokerEnv env;
  int y = 0, m = 0, d = 0;
  int port = 0;
  std::optional<Child> child;
  std::optional<DashboardWatch> watch;
};

TEST_F(LiveStreamIntegration, FillsArriveOnTheStreamAndThePollCoversItsOutages) {
  broker().set_token_lifetime(600 + 8);  // renewed about 8 s after the start, while streaming
  start(test_support::slurp(SOURCE / "resources/config.yaml"));
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return watch->feed() == "stream"; })) << log();
  EXPECT_EQ(broker().ws_connections(), 1u);

  // 1. Called out from the stream alone: no REST read of the fills between the push and the call-out.
  const std::size_t fill_reads = broker().count("/fill/list");
  broker().ws_push_entity("fill", big_fill(9001, 4012));
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return callouts_naming(log(), "MNQZ6") == 1; })) << log();
  EXPECT_EQ(broker().count("/fill/list"), fill_reads);
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return watch->saw_alert_containing("MNQZ6"); }));

  // 2. The renewal goes to the open stream as a new authorization, on the same connection.
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return log().find("access token renewed") != std::string::npos; }))
      << log();
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return broker().ws_count("authorize") >= 2; }));
  EXPECT_EQ(broker().ws_connections(), 1u);
  EXPECT_EQ(watch->feed(), "stream");

  // 3. The stream dies and stays down: the poll takes over at its 8 s pace and judges a new fill.
  broker().ws_refuse_upgrade(503);
  broker().ws_drop();
  ASSERT_TRUE(within(std::chrono::seconds(15), [&] { return watch->feed() == "poll"; })) << log();
  EXPECT_NE(watch->latest()["conn"].value("feed_reason", ""), "");
  broker().add_fill(big_fill(9002, 4013));
  const auto made = Clock::now();
  ASSERT_TRUE(within(std::chrono::seconds(12), [&] { return callouts_naming(log(), "MESZ6") == 1; })) << log();
  EXPECT_LE(Clock::now() - made, std::chrono::seconds(9)) << "the poll must be back at its 8 s pace";

  // 4. The stream comes back; its first reply carries the fill the poll already judged: judged once.
  broker().ws_refuse_upgrade(0);
  ASSERT_TRUE(within(std::chrono::seconds(70), [&] { return watch->feed() == "stream"; })) << log();
  broker().ws_push_entity("fill", big_fill(9002, 4013), "Updated");
  broker().ws_push_entity("fill", big_fill(9003, 4014));
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return callouts_naming(log(), "MYMZ6") == 1; })) << log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(callouts_naming(log(), "MESZ6"), 1u) << log();
  EXPECT_EQ(callouts_naming(log(), "MNQZ6"), 1u) << log();
  EXPECT_EQ(log().find("eyJ"), std::string::npos) << "no token may reach the log";
}

TEST_F(LiveStreamIntegration, PollFeedNeverOpensAStream) {
  start(test_support::polling_only(test_support::slurp(SOURCE / "resources/config.yaml")));
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return watch->feed() == "poll"; })) << log();
  EXPECT_EQ(watch->latest()["conn"].value("feed_reason", "?"), "");
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return broker().count("/fill/list") >= 2; }));
  EXPECT_EQ(broker().ws_connections(), 0u);
  EXPECT_EQ(broker().count("/websocket"), 0u);
}

TEST_F(LiveStreamIntegration, RefusedAuthorizationIsARejection) {
  broker().ws_authorize_status(401);
  start(test_support::slurp(SOURCE / "resources/config.yaml"));
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
    const json s = watch->latest();
    return s.is_object() && s["conn"].value("state", "") == "waiting_token" && watch->saw_state("rejected");
  })) << log();
  EXPECT_NE(log().find("Tradovate refused the session token on the live stream (Access is denied)"), std::string::npos)
      << log();
  EXPECT_NE(log().find("live auth lost"), std::string::npos) << log();
}

}  // namespace
}  // namespace halvora
