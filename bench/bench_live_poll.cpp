// The live poll's cost, measured around the real binary: the daemon runs against the fake broker
// (real TLS, test CA) with a saved token for a while; we count the requests it sends per minute and
// read its CPU time and resident memory from /proc. Run: bench_live_poll [seconds] [accounts...]
// (defaults: 60 seconds, with 1 and then 3 accounts).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <date/tz.h>
#include <fmt/format.h>

#include "app/child_process.h"
#include "support/servers/fake_broker.h"

namespace {

namespace fs = std::filesystem;
using halvora::testing::FakeBroker;
using json = nlohmann::json;

struct ProcFigures {
  double cpu_s = 0;
  long rss_kb = 0;
};

ProcFigures proc_figures(pid_t pid) {
  ProcFigures f;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name (which may hold blanks) start after the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  f.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
  }
  return f;
}

void run(int seconds, int accounts, const fs::path& binary, const fs::path& source) {
  halvora::test_support::TempDir dir;
  const auto pki = halvora::testing::make_test_pki(dir.path() / "pki");
  FakeBroker broker(pki);
  const auto local = date::make_zoned("America/New_York", std::chrono::system_clock::now()).get_local_time();
  const date::year_month_day today{date::floor<date::days>(local)};
  const int y = static_cast<int>(today.year()), m = static_cast<int>(static_cast<unsigned>(today.month())),
            d = static_cast<int>(static_cast<unsigned>(today.day()));
  broker.standard_day(y, m, d);
  json list = json::array(), cash = json::array();
  for (int i = 1; i <= accounts; ++i) {
    list.push_back({{"id", i}, {"name", fmt::format("APEX-50K-{:04}", i)}});
    cash.push_back({{"id", 500 + i}, {"accountId", i}, {"tradeDate", FakeBroker::trade_date(y, m, d)}, {"amount", 50000.0},
                    {"realizedPnL", -120.0 * i}});
  }
  broker.set_accounts(list);
  broker.set_cash_balances(cash);
  json fills = json::array();
  for (int i = 0; i < 40; ++i) {
    fills.push_back(FakeBroker::fill(1000 + i, 2000 + i, i % 2 ? "Sell" : "Buy", 1, 21000 + i,
                                     fmt::format("{:04}-{:02}-{:02}T15:{:02}:00Z", y, m, d, i), 4012, y, m, d));
  }
  broker.set_fills(fills);
  json orders = json::array();
  for (int i = 0; i < 40; ++i) orders.push_back({{"id", 2000 + i}, {"accountId", 1 + i % accounts}, {"contractId", 4012}});
  broker.set_orders(orders);
  broker.accept_token("eyJbench", 77);

  fs::create_directories(dir.path() / "conf");
  // The poll alone: its request rate is what this run measures.
  halvora::test_support::write_text(dir.path() / "conf/config.yaml",
                                    halvora::test_support::polling_only(halvora::test_support::slurp(source / "resources/config.yaml")));
  halvora::test_support::Child child(binary, {"--config", (dir.path() / "conf/config.yaml").string(), "--mute"},
                                     {{"HOME", (dir.path() / "home").string()},
                                      {"XDG_CONFIG_HOME", ""},
                                      {"TRADOVATE_ACCESS_TOKEN", "eyJbench"},
                                      {"HALVORA_BROKER_HOST", broker.host()},
                                      {"HALVORA_UPDATE_URL", "https://127.0.0.1:9/version.json"},
                                      {"SSL_CERT_FILE", pki.ca_pem.string()}},
                                     dir.path());
  if (!child.wait_until([&] { return child.err_so_far().find("state seeded") != std::string::npos; },
                        std::chrono::seconds(60))) {
    std::fprintf(stderr, "the daemon did not go live:\n%s\n", child.err_so_far().c_str());
    return;
  }
  // Steady state: from the first snapshot on.
  const auto before_requests = broker.requests().size();
  const auto before = proc_figures(child.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = proc_figures(child.pid());
  const auto requests = broker.requests();
  std::map<std::string, int> per_path;
  for (std::size_t i = before_requests; i < requests.size(); ++i) ++per_path[requests[i].path()];
  const double minutes = seconds / 60.0;
  std::printf("accounts=%d  run=%ds  requests/min=%.1f  cpu=%.2f%%  rss=%.1f MB  connections=%zu\n", accounts, seconds,
              static_cast<double>(requests.size() - before_requests) / minutes,
              100.0 * (after.cpu_s - before.cpu_s) / seconds, after.rss_kb / 1024.0, broker.connections_accepted());
  for (const auto& [path, n] : per_path) std::printf("    %-24s %.1f/min\n", path.c_str(), n / minutes);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  std::vector<int> accounts;
  for (int i = 2; i < argc; ++i) accounts.push_back(std::stoi(argv[i]));
  if (accounts.empty()) accounts = {1, 3};
  for (int n : accounts) run(seconds, n, HALVORA_BINARY, HALVORA_SOURCE_DIR);
  return 0;
}
