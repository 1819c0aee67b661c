// The real binary in live mode against the fake broker over TLS: it starts waiting for a token, takes
// one from the dashboard, shows the broker's accounts, seeds silently from the first snapshot and
// calls out a new fill from a later one.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <date/tz.h>
#include <fmt/chrono.h>

#include "app/child_process.h"
#include "dashboard/server_test_client.h"
#include "live/live_support.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::Child;

const fs::path BINARY = HALVORA_BINARY;
const fs::path SOURCE = HALVORA_SOURCE_DIR;

using testing::desk_today;
using testing::free_port;

json state_of(const std::string& frame) { return json::parse(frame, nullptr, false); }

std::string conn_state(const json& s) { return s.is_object() ? s["conn"].value("state", "") : ""; }

TEST(LiveIntegration, TokenFromTheDashboardGoesLiveAndANewFillIsCalledOut) {
  testing::BrokerEnv env;
  auto& broker = env.broker();
  const auto today = desk_today();
  const int y = static_cast<int>(today.year()), m = static_cast<int>(static_cast<unsigned>(today.month())),
            d = static_cast<int>(static_cast<unsigned>(today.day()));
  broker.standard_day(y, m, d, 1, "APEX-50K-0001");
  broker.accept_token("eyJlive.token", 77);

  const fs::path folder = env.dir().path() / "conf";
  fs::create_directories(folder);
  // The poll's own road: the stream has its own tests.
  test_support::write_text(folder / "config.yaml", test_support::polling_only(test_support::slurp(SOURCE / "resources/config.yaml")));
  const int port = free_port();
  Child child(BINARY, {"--config", (folder / "config.yaml").string(), "--mute", "--ui-port", std::to_string(port)},
              {{"HOME", (env.dir().path() / "home").string()},
               {"XDG_CONFIG_HOME", ""},
               {"TRADOVATE_ACCESS_TOKEN", ""},
               {"TRADOVATE_USERNAME", ""},
               {"HALVORA_BROKER_HOST", broker.host()},
               {"SSL_CERT_FILE", env.pki().ca_pem.string()}},
              env.dir().path());
  ASSERT_TRUE(child.wait_until([&] {
    return child.err_so_far().find("dashboard at http://127.0.0.1:" + std::to_string(port)) != std::string::npos;
  })) << child.err_so_far();

  // Built outside the coroutine: GCC 12 cannot keep brace-initialized arrays in a coroutine frame.
  const testing::Headers json_type{{"Content-Type", "application/json"}};
  const std::string bad_token = R"({"token": "not-a-token"})";
  const std::string good_token = R"({"token": " eyJlive.token "})";
  ASSERT_TRUE(testing::run_on_loop([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto ws = co_await testing::WsClient::connect(port);
    auto waiting = co_await ws->read_until([](const std::string& f) {
      const json s = state_of(f);
      return conn_state(s) == "waiting_token" && s["conn"]["detail"] == "Connect from the panel to go live.";
    });
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(broker.requests().empty());

    const auto refused = co_await testing::http_request(port, "POST", "/api/token", json_type, bad_token);
    EXPECT_EQ(refused.status, 400);
    EXPECT_FALSE(fs::exists(folder / ".env"));

    const auto accepted = co_await testing::http_request(port, "POST", "/api/token", json_type, good_token);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, std::string(R"({"ok":true})"));

    auto live = co_await ws->read_until(
        [](const std::string& f) {
          const json s = state_of(f);
          return conn_state(s) == "connected" && s["accounts"].size() == 1;
        },
        40);
    EXPECT_TRUE(live);
    if (!live) co_return;
    const json first = state_of(*live);
    EXPECT_EQ(first["conn"].value("detail", ""), std::string("userId 77"));
    EXPECT_EQ(first["alerts"], json::array());  // seeding announces nothing

    // A 6-lot on a desk whose limit is 4 contracts, in the next snapshot.
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    broker.add_fill(testing::FakeBroker::fill(9001, 501, "Buy", 6, 21000.25, fmt::format("{:%FT%T}Z", now), 4012, y,
                                              m, d));
    auto called = co_await ws->read_until(
        [](const std::string& f) {
          const json s = state_of(f);
          return s.is_object() && !s["alerts"].empty();
        },
        40);
    EXPECT_TRUE(called);
  }));

  // The token was saved beside the configuration, for the owner's eyes only.
  EXPECT_EQ(test_support::slurp(folder / ".env"), "TRADOVATE_ACCESS_TOKEN=eyJlive.token\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = child.err_so_far();
  EXPECT_NE(log.find("live: connected to Tradovate (userId 77)"), std::string::npos) << log;
  EXPECT_EQ(log.find("eyJlive"), std::string::npos) << "the token must never reach the log";
}

}  // namespace
}  // namespace halvora
