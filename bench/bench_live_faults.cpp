// Live mode against a broker whose connections fail at random: the real binary polls the fake broker
// (real TLS, test CA) while about one request in FAULT_ONE_IN, on a random path, is dropped, stalled
// past the client's deadline or reset. A new fault is queued only once that many requests went by, so
// faults never pile up faster than the daemon asks. Every FILL_EVERY_S a new account takes one oversized fill,
// which must be called out exactly once. A page on the dashboard's WebSocket records every state.
// Reports: connection states seen (never "rejected"), the longest time without a fresh snapshot
// (sync_age), alerts per account (each exactly once), how long the last fill took to show.
// Run: bench_live_faults [seconds]   (default 600)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <date/tz.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/child_process.h"
#include "support/servers/fake_broker.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using halvora::testing::FakeBroker;
using halvora::testing::TestReply;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int FILL_EVERY_S = 40;
constexpr std::size_t FAULT_ONE_IN = 4;
const std::vector<std::string> FAULT_PATHS{"/account/list", "/position/list", "/cashBalance/list",
                                          "/fill/list",    "/order/list",    "/auth/renewaccesstoken"};

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// What the page saw: every connection state change, and every alert entry (told apart by its time
// stamp, so a repeat of the same call-out counts twice).
struct PageRecord {
  std::mutex mu;
  std::vector<std::string> states;
  std::map<std::string, int> state_counts;
  std::set<std::string> alert_entries;
  std::map<std::string, int> alerts_per_account;
  std::map<std::string, Clock::time_point> first_alert_at;
  int not_watching = 0;
  int messages = 0;
  double max_sync_age = 0;
  double last_sync_age = -1;
  bool closed = false;

  void take(const json& s) {
    std::lock_guard lock(mu);
    ++messages;
    if (s["sync_age"].is_number()) {
      last_sync_age = s["sync_age"].get<double>();
      max_sync_age = std::max(max_sync_age, last_sync_age);
    }
    const std::string st = s["conn"].value("state", "");
    if (states.empty() || states.back() != st) {
      states.push_back(st);
      ++state_counts[st];
    }
    for (const auto& a : s["alerts"]) {
      const std::string id = a.dump();
      if (!alert_entries.insert(id).second) continue;
      if (a.value("rule", "") == "NOT WATCHING") {
        ++not_watching;
        continue;
      }
      const std::string account = a.value("account", "");
      if (++alerts_per_account[account] == 1) first_alert_at[account] = Clock::now();
    }
  }
};

void read_page(int port, PageRecord& record) {
  try {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
    for (;;) {
      boost::beast::flat_buffer buffer;
      ws.read(buffer);
      const json s = json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      if (s.is_object()) record.take(s);
    }
  } catch (const std::exception&) {
    std::lock_guard lock(record.mu);
    record.closed = true;
  }
}

std::string with_all_day_window(std::string config) {
  const auto from = config.find("session_windows:");
  const auto to = config.find("\n# Dollars per point");
  return config.substr(0, from) +
         "session_windows:\n  - name: \"all day\"\n    days: [Mon, Tue, Wed, Thu, Fri, Sat, Sun]\n"
         "    start: \"00:00\"\n    end: \"23:59\"\n" +
         config.substr(to);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 600;
  const fs::path source = HALVORA_SOURCE_DIR;
  halvora::test_support::TempDir dir;
  const auto pki = halvora::testing::make_test_pki(dir.path() / "pki");
  FakeBroker broker(pki);
  const auto local = date::make_zoned("America/New_York", std::chrono::system_clock::now()).get_local_time();
  const date::year_month_day today{date::floor<date::days>(local)};
  const int y = static_cast<int>(today.year()), m = static_cast<int>(static_cast<unsigned>(today.month())),
            d = static_cast<int>(static_cast<unsigned>(today.day()));
  broker.standard_day(y, m, d);
  const int accounts = seconds / FILL_EVERY_S;
  json list = json::array(), cash = json::array();
  for (int i = 1; i <= accounts; ++i) {
    list.push_back({{"id", i}, {"name", fmt::format("APEX-50K-{:04}", i)}});
    cash.push_back({{"id", 500 + i}, {"accountId", i}, {"tradeDate", FakeBroker::trade_date(y, m, d)},
                    {"amount", 50000.0}, {"realizedPnL", 0.0}});
  }
  broker.set_accounts(list);
  broker.set_cash_balances(cash);
  broker.accept_token("eyJbench", 77);

  fs::create_directories(dir.path() / "conf");
  halvora::test_support::write_text(dir.path() / "conf/config.yaml",
                                    halvora::test_support::polling_only(
                                        with_all_day_window(halvora::test_support::slurp(source / "resources/config.yaml"))));
  const int port = free_port();
  std::optional<halvora::test_support::Child> daemon;
  daemon.emplace(
      fs::path(HALVORA_BINARY),
      std::vector<std::string>{"--config", (dir.path() / "conf/config.yaml").string(), "--mute", "--ui-port",
                               std::to_string(port)},
      std::map<std::string, std::string>{{"HOME", (dir.path() / "home").string()},
       {"XDG_CONFIG_HOME", ""},
       {"TRADOVATE_ACCESS_TOKEN", "eyJbench"},
       {"HALVORA_BROKER_HOST", broker.host()},
       {"HALVORA_UPDATE_URL", "https://127.0.0.1:9/version.json"},
       {"SSL_CERT_FILE", pki.ca_pem.string()}},
      dir.path());
  auto& child = *daemon;
  if (!child.wait_until([&] { return child.err_so_far().find("state seeded") != std::string::npos; },
                        std::chrono::seconds(60))) {
    std::fprintf(stderr, "the daemon did not go live:\n%s\n", child.err_so_far().c_str());
    return 1;
  }
  PageRecord page;
  std::thread reader([&] { read_page(port, page); });

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick_path(0, FAULT_PATHS.size() - 1);
  std::uniform_int_distribution<int> pick_fault(1, 3);  // 1 drop; 2 stall; 3 reset
  std::map<std::string, int> faults;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  int filled = 0;
  Clock::time_point last_fill_at;
  std::size_t requests_at_last_fault = 0;
  while (Clock::now() < end && child.running()) {
    const int due = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() /
                                     FILL_EVERY_S);
    if (filled < due && filled < accounts) {
      ++filled;
      const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
      broker.add_order({{"id", 7000 + filled}, {"accountId", filled}, {"contractId", 4012}});
      broker.add_fill(FakeBroker::fill(9000 + filled, 7000 + filled, "Buy", 6, 21000.25,
                                       fmt::format("{:%FT%T}Z", now), 4012, y, m, d));
      last_fill_at = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::size_t requests = broker.requests().size();
    if (requests < requests_at_last_fault + FAULT_ONE_IN) continue;
    requests_at_last_fault = requests;
    TestReply fault;
    switch (pick_fault(rng)) {
      case 1: fault.drop = true; ++faults["dropped"]; break;
      case 2: fault.delay = std::chrono::seconds(40); ++faults["stalled"]; break;
      case 3: fault.reset = true; ++faults["reset"]; break;
      default: break;
    }
    broker.queue(FAULT_PATHS[pick_path(rng)], fault);
  }
  // The faults stop; the last fill has until then plus a minute to show.
  broker.clear_scripts();
  const auto grace_end = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < grace_end) {
    {
      std::lock_guard lock(page.mu);
      if (static_cast<int>(page.alerts_per_account.size()) >= filled && !page.states.empty() &&
          page.states.back() == "connected") {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const bool alive = child.running();
  daemon.reset();  // ends the daemon, and with it the page's socket
  reader.join();

  std::lock_guard lock(page.mu);
  int once = 0, repeated = 0, missing = 0;
  for (int i = 1; i <= filled; ++i) {
    const auto it = page.alerts_per_account.find(fmt::format("APEX-50K-{:04}", i));
    if (it == page.alerts_per_account.end()) ++missing;
    else if (it->second == 1) ++once;
    else ++repeated;
  }
  std::printf("live faults: %d s, daemon alive at the end: %s, %zu broker connections, %zu requests\n", seconds,
              alive ? "yes" : "NO", broker.connections_accepted(), broker.requests().size());
  std::printf("  faults: dropped %d, stalled %d, reset %d\n", faults["dropped"], faults["stalled"], faults["reset"]);
  std::printf("  longest time without a fresh snapshot: %.1f s; at the end: %.1f s\n", page.max_sync_age,
              page.last_sync_age);
  std::string seq;
  for (const auto& [st, n] : page.state_counts) seq += fmt::format(" {}×{}", st, n);
  std::printf("  page: %d messages; connection states entered:%s; last: %s\n", page.messages, seq.c_str(),
              page.states.empty() ? "none" : page.states.back().c_str());
  std::printf("  fills %d: called out once %d, repeated %d, missing %d; \"NOT WATCHING\" alerts %d\n", filled, once,
              repeated, missing, page.not_watching);
  const auto key = fmt::format("APEX-50K-{:04}", filled);
  if (page.first_alert_at.contains(key)) {
    std::printf("  last fill shown after %.1f s\n",
                std::chrono::duration<double>(page.first_alert_at[key] - last_fill_at).count());
  }
  const bool rejected = page.state_counts.contains("rejected");
  const bool ok = alive && !rejected && once == filled && !page.states.empty() && page.states.back() == "connected";
  std::printf("  never rejected: %s; verdict: %s\n", rejected ? "NO" : "yes", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
