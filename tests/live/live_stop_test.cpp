// The real binary in live mode against the fake broker, stopped by an interrupt at random moments:
// before the login, while the login or a token renewal waits on the broker, while the feed runs; and
// with a second interrupt close behind the first, or a trader pressing Ctrl+C again and again until
// the program is gone. Every stop must be the same orderly one. In the sanitizer build the binary
// runs under the sanitizers too, whose reports would show here.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "app/child_process.h"
#include "live/live_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using test_support::Child;

const fs::path BINARY = HALVORA_BINARY;

// Ports free at the moment of asking, and distinct from each other.
std::vector<int> free_ports(std::size_t n) {
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> probes;
  std::vector<int> ports;
  for (std::size_t i = 0; i < n; ++i) {
    probes.emplace_back(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ports.push_back(probes.back().local_endpoint().port());
  }
  return ports;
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
  int index = 0;
  int delay_ms = 0;          // from "handles SIGINT" to the first interrupt
  int second_after_ms = -1;  // a second interrupt that long after the first; none when negative
  bool keeps_pressing = false;  // interrupts every few milliseconds after the first, until the end

  std::string describe() const {
    std::string text = "interrupt " + std::to_string(delay_ms) + " ms in";
    if (second_after_ms >= 0) text += ", again " + std::to_string(second_after_ms) + " ms later";
    if (keeps_pressing) text += ", then again and again";
    return text;
  }
};

struct RoundResult {
  bool started = false;  // the daemon came to handle SIGINT
  test_support::ChildResult child;
};

// One live run, interrupted as the round says.
RoundResult run_round(const Round& round, int port, const fs::path& config,
                      const std::map<std::string, std::string>& env, const fs::path& capture) {
  RoundResult result;
  fs::create_directories(capture);
  Child child(BINARY, {"--config", config.string(), "--mute", "--ui-port", std::to_string(port)}, env, capture);
  // Interrupting before the daemon handles the signal would only kill it; that is not this test.
  result.started = child.wait_until([&] { return child.catches(SIGINT); }, std::chrono::seconds(60));
  if (result.started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(round.delay_ms));
    ::kill(child.pid(), SIGINT);
    if (round.second_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(round.second_after_ms));
      ::kill(child.pid(), SIGINT);
    }
    // An ended child stays a zombie until wait() below, so its pid cannot be anyone else's here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (round.keeps_pressing && child.running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ::kill(child.pid(), SIGINT);
    }
  }
  result.child = child.wait(std::chrono::seconds(60));
  return result;
}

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
  std::uniform_int_distribution<int> moment(0, 1500), gap(0, 60), kind(0, 3);
  std::vector<Round> rounds(50);
  for (int i = 0; i < static_cast<int>(rounds.size()); ++i) {
    const int k = kind(random);  // half of the rounds a single interrupt, a quarter each of the others
    rounds[i] = Round{i, moment(random), k == 2 ? gap(random) : -1, k == 3};
  }
  // A few daemons at a time, each against the one broker, keep the whole run short.
  constexpr std::size_t AT_ONCE = 5;
  for (std::size_t first = 0; first < rounds.size() && !::testing::Test::HasFailure(); first += AT_ONCE) {
    const std::size_t n = std::min(AT_ONCE, rounds.size() - first);
    std::vector<RoundResult> results(n);
    const std::vector<int> ports = free_ports(n);
    std::vector<std::thread> runners;
    for (std::size_t k = 0; k < n; ++k) {
      runners.emplace_back([&, k] {
        const Round& round = rounds[first + k];
        results[k] = run_round(round, ports[k], folder / "config.yaml", child_env,
                               env.dir().path() / ("round" + std::to_string(round.index)));
      });
    }
    for (auto& t : runners) t.join();

    for (std::size_t k = 0; k < n; ++k) {
      const Round& round = rounds[first + k];
      const auto& r = results[k].child;
      SCOPED_TRACE("round " + std::to_string(round.index) + ": " + round.describe());
      EXPECT_TRUE(results[k].started) << r.err;
      EXPECT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.err;
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(ends_with_stop_line(r.err)) << r.err;
      EXPECT_FALSE(contains(r.err, "Sanitizer")) << r.err;
      EXPECT_FALSE(contains(r.err, "runtime error:")) << r.err;
      // The stand-in broker is never a silent choice.
      EXPECT_TRUE(contains(r.err, "WARNING HALVORA_BROKER_HOST is set — broker requests go to " + broker.host()))
          << r.err;
    }
  }
}

}  // namespace
}  // namespace halvora
