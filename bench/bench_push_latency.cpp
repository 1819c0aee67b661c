// How long a call-out takes to reach the phone's ntfy server: the real pipeline (dispatcher, hook,
// push notifier, HTTPS client) fires alerts one after another, and the fake ntfy server on loopback
// (TLS, test CA) stamps each arrival. Reports the first alert (which opens the TLS connection) and
// the median, 90th percentile and maximum of the rest. Run: bench_push_latency [alerts] (default 100).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "alerts/dispatcher.h"
#include "alerts/push_notifier.h"
#include "app/pipeline.h"
#include "platform/log.h"
#include "support/servers/fake_push.h"
#include "support/servers/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvora::testing::FakeNtfy;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int alerts = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
  if (std::getenv("BENCH_VERBOSE")) halvora::setup_logging(true);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("halvora-bench-push-{}", ::getpid());
  const auto pki = halvora::testing::make_test_pki(dir);
  ::setenv("SSL_CERT_FILE", pki.ca_pem.c_str(), 1);
  FakeNtfy ntfy(pki);

  halvora::Config cfg;
  cfg.alerts.push = {{"ntfy_topic", ntfy.base_url() + "/bench"}};
  boost::asio::io_context io;
  halvora::Pipeline p = halvora::build_pipeline(cfg, /*mute=*/true, "replay", std::nullopt);
  p.push->start(io.get_executor());

  std::vector<double> latencies;
  for (int i = 0; i < alerts; ++i) {
    const auto fired = Clock::now();
    p.dispatcher->fire(halvora::Alert{fmt::format("revenge@{}", i), "urgent", "Revenge trade", "",
                                      fmt::format("Revenge entry {} — step away.", i), ""});
    // Bounded: a send that never arrives ends the run.
    const auto give_up = fired + std::chrono::seconds(10);
    while (ntfy.messages().size() < static_cast<std::size_t>(i + 1) && Clock::now() < give_up) {
      io.restart();  // a loop that ran out of work stays stopped otherwise
      io.run_for(std::chrono::microseconds(200));
    }
    const auto messages = ntfy.messages();
    if (messages.size() < static_cast<std::size_t>(i + 1)) {
      halvora::flush_log();
      std::fprintf(stderr, "bench_push_latency: alert %d never reached the fake ntfy server\n", i);
      return 1;
    }
    latencies.push_back(ms(messages.back().arrived - fired));
  }

  const double first = latencies.front();
  std::vector<double> rest(latencies.begin() + 1, latencies.end());
  std::sort(rest.begin(), rest.end());
  const auto at = [&](double q) { return rest[static_cast<std::size_t>(q * static_cast<double>(rest.size() - 1))]; };
  std::printf("push latency, call-out fired -> fake ntfy arrival (loopback, TLS), %d alerts\n", alerts);
  std::printf("  first (new TLS connection): %.2f ms\n", first);
  std::printf("  rest: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu TLS connection(s) opened in all)\n", at(0.5),
              at(0.9), rest.back(), ntfy.server().connections_accepted());
  std::filesystem::remove_all(dir);
  return 0;
}
