// The real binary in live mode against the fake broker, stopped by an interrupt at random moments:
// before the login, while the login or a token renewal waits on the broker, while the feed runs, and
// with a second interrupt close behind the first. Every stop must be the same orderly one. In the
// sanitizer build this also runs the binary under the sanitizers, whose reports would show here.

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "app/child_process.h"
#include "live/live_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using test_support::Child;

const fs::path BINARY = HALVORA_BINARY;

int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// An empty line, then the stop line, as the last thing written.
bool ends_with_stop_line(const std::string& err) {
  constexpr std::string_view line = "\nKestrin stopped.\n";
  return err.ends_with(line) && (err.size() == line.size() || err[err.size() - line.size() - 1] == '\n');
}

struct Round {
  int delay_ms = 0;         // from "handles SIGINT" to the first interrupt
  int second_after_ms = -1;  // a second interrupt that long after the first; none when negative
};

TEST(LiveStop, AnInterruptAtAnyMomentStopsInOrder) {
  testing::BrokerEnv env;
  auto& broker = env.broker();
  broker.standard_day();
  broker.accept_token("eyJstop", 77);
  // Renewal is due 600 s before expiry: with 601 s of lifetime a renewal starts about every second,
  // and every login and renewal waits on the broker for a while.
  broker.set_token_lifetime(601);
  broker.slow_down("/auth/renewaccesstoken", std::chrono::milliseconds(250));
  broker.slow_down("/fill/list", std::chrono::milliseconds(100));

  const fs::path folder = env.dir().path() / "conf";
  fs::create_directories(folder);
  test_support::write_text(folder / "config.yaml", "environment: demo\n");
  const std::map<std::string, std::string> child_env = {{"HOME", (env.dir().path() / "home").string()},
                                                        {"XDG_CONFIG_HOME", ""},
                                                        {"TRADOVATE_ACCESS_TOKEN", "eyJstop"},
                                                        {"TRADOVATE_USERNAME", ""},
                                                        {"HALVORA_BROKER_HOST", broker.host()},
                                                        {"SSL_CERT_FILE", env.pki().ca_pem.string()}};

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 2000), gap(0, 60), coin(0, 3);
  constexpr int ROUNDS = 50;
  for (int i = 0; i < ROUNDS; ++i) {
    Round round{moment(random), coin(random) == 0 ? gap(random) : -1};
    SCOPED_TRACE(::testing::Message() << "round " << i << ": interrupt " << round.delay_ms << " ms in"
                                      << (round.second_after_ms >= 0
                                              ? ", again " + std::to_string(round.second_after_ms) + " ms later"
                                              : ""));
    const fs::path capture = env.dir().path() / ("round" + std::to_string(i));
    fs::create_directories(capture);
    Child child(BINARY,
                {"--config", (folder / "config.yaml").string(), "--mute", "--ui-port", std::to_string(free_port())},
                child_env, capture);
    // Interrupting before the daemon handles the signal would only kill it; that is not this test.
    ASSERT_TRUE(child.wait_until([&] { return child.catches(SIGINT); }, std::chrono::seconds(30))) << child.err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(round.delay_ms));
    ::kill(child.pid(), SIGINT);
    if (round.second_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(round.second_after_ms));
      ::kill(child.pid(), SIGINT);
    }
    const auto r = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ends_with_stop_line(r.err)) << r.err;
    EXPECT_FALSE(contains(r.err, "Sanitizer")) << r.err;
    EXPECT_FALSE(contains(r.err, "runtime error:")) << r.err;
    // The stand-in broker is never a silent choice.
    EXPECT_TRUE(contains(r.err, "WARNING HALVORA_BROKER_HOST is set — broker requests go to " + broker.host())) << r.err;
    if (::testing::Test::HasFailure()) break;  // one failed round tells the story; the rest would repeat it
  }
}

}  // namespace
}  // namespace halvora
