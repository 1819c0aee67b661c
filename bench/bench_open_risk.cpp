// Open risk around the real binary on the streaming feed, against the fake broker (real TLS, test CA):
// (a) how soon a change of an open position's P&L at the broker is called out: from the moment the
// fake broker's open P&L changes to the open-loss call-out's log line, each change made at a random
// point of the read interval; (b) the CPU the reads cost: the daemon idle with the stream up and one
// position open, beside the same daemon with the account flat.
// Run: bench_open_risk [changes] [idle seconds] [open_risk_seconds]   (defaults 100, 30, 2)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <date/tz.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/child_process.h"
#include "support/servers/fake_broker.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using halvora::testing::FakeBroker;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// CPU time of every thread of the process (the scheduler's own count).
double cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream stat(task.path() / "schedstat");
    long long on_cpu_ns = 0;
    if (stat >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) / 1e9;
  }
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string now_text() {
  return fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

void replace(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// The shipped configuration with trading allowed all day, no cap on the day's trades, every call-out
// logged even when it repeats one, and open risk read every `every` seconds.
std::string bench_config(const std::string& every) {
  std::string config = halvora::test_support::slurp(fs::path(HALVORA_SOURCE_DIR) / "resources/config.yaml");
  const auto from = config.find("session_windows:");
  const auto to = config.find("\n# Dollars per point");
  config = config.substr(0, from) +
           "session_windows:\n  - name: \"all day\"\n    days: [Mon, Tue, Wed, Thu, Fri, Sat, Sun]\n"
           "    start: \"00:00\"\n    end: \"23:59\"\n" +
           config.substr(to);
  replace(config, "max_trades_per_day: 8", "max_trades_per_day: 100000");
  replace(config, "min_repeat_seconds: 45", "min_repeat_seconds: 0");
  replace(config, "open_risk_seconds: 2", "open_risk_seconds: " + every);
  return config;
}

class Run {
 public:
  explicit Run(const std::string& every) : pki_(halvora::testing::make_test_pki(dir_.path() / "pki")), broker_(pki_) {
    const auto local = date::make_zoned("America/New_York", std::chrono::system_clock::now()).get_local_time();
    const date::year_month_day today{date::floor<date::days>(local)};
    y_ = static_cast<int>(today.year());
    m_ = static_cast<int>(static_cast<unsigned>(today.month()));
    d_ = static_cast<int>(static_cast<unsigned>(today.day()));
    broker_.standard_day(y_, m_, d_);
    broker_.accept_token("eyJbench", 77);
    halvora::test_support::write_text(dir_.path() / "conf/config.yaml", bench_config(every));
    child_.emplace(fs::path(HALVORA_BINARY),
                   std::vector<std::string>{"--config", (dir_.path() / "conf/config.yaml").string(), "--mute",
                                            "--ui-port", std::to_string(free_port())},
                   std::map<std::string, std::string>{{"HOME", (dir_.path() / "home").string()},
                                                      {"XDG_CONFIG_HOME", ""},
                                                      {"TRADOVATE_ACCESS_TOKEN", "eyJbench"},
                                                      {"HALVORA_BROKER_HOST", broker_.host()},
                                                      {"HALVORA_UPDATE_URL", "https://127.0.0.1:9/version.json"},
                                                      {"SSL_CERT_FILE", pki_.ca_pem.string()}},
                   dir_.path());
    ok_ = child_->wait_until(
        [&] { return child_->err_so_far().find("live: streaming from Tradovate") != std::string::npos; },
        std::chrono::seconds(60));
    if (!ok_) std::fprintf(stderr, "the daemon did not go live:\n%s\n", child_->err_so_far().c_str());
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return child_->pid(); }
  FakeBroker& broker() { return broker_; }
  std::string log() const { return child_->err_so_far(); }

  // One MNQ fill that takes the position to `net`, with the position's report, on the stream.
  void trade(const std::string& action, int net) {
    ++fills_;
    const json fill = FakeBroker::fill(fills_, 50000 + fills_, action, 1, 21000, now_text(), 4012, y_, m_, d_);
    const json position = {{"id", 301},         {"accountId", 1},    {"contractId", 4012},
                           {"timestamp", now_text()}, {"netPos", net}, {"netPrice", 21000.0},
                           {"tradeDate", FakeBroker::trade_date(y_, m_, d_)}};
    broker_.add_fill(fill);
    broker_.set_positions(json::array({position}));
    broker_.ws_push_many(json::array({{{"e", "props"}, {"d", {{"entityType", "fill"}, {"eventType", "Created"},
                                                               {"entity", fill}}}},
                                      {{"e", "props"}, {"d", {{"entityType", "position"}, {"eventType", "Updated"},
                                                               {"entity", position}}}}}));
  }

  // Waits for the broker to have answered one more snapshot read than `than`.
  bool read_after(std::size_t than) {
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (broker_.snapshot_calls() <= than && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return broker_.snapshot_calls() > than;
  }

 private:
  halvora::test_support::TempDir dir_;
  halvora::testing::TestPki pki_;
  FakeBroker broker_;
  int y_ = 0, m_ = 0, d_ = 0;
  long long fills_ = 0;
  std::optional<halvora::test_support::Child> child_;
  bool ok_ = false;
};

// (a) Each position walks the ladder 70 → 90 → 100 %, one change per level, then goes flat (re-arming
// it) before the next opens. The daily limit is $500.
int latency(int changes, double every) {
  Run run(fmt::format("{:g}", every));
  if (!run.ok()) return 1;
  struct Step {
    double open_pnl;
    const char* line;
  };
  const Step ladder[] = {{-360, "ALERT [Open loss/calm]"}, {-460, "ALERT [Open loss/urgent]"},
                         {-510, "ALERT [Open loss/critical]"}};
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> anywhere_in_a_read(0, static_cast<int>(every * 1000) - 1);
  std::vector<double> ms;
  int missed = 0;
  while (static_cast<int>(ms.size()) + missed < changes) {
    run.broker().set_open_pnl(1, 0);
    const std::size_t reads = run.broker().snapshot_calls();
    run.trade("Buy", 1);
    if (!run.read_after(reads)) return 1;  // the read right after the fill
    for (const Step& step : ladder) {
      if (static_cast<int>(ms.size()) + missed >= changes) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(anywhere_in_a_read(random)));
      const std::size_t before = run.log().size();
      const auto changed = Clock::now();
      run.broker().set_open_pnl(1, step.open_pnl);
      // The log is looked at every millisecond, so the figure is not the looking's own pace.
      bool fired = false;
      const auto give_up = Clock::now() + std::chrono::seconds(30);
      while (!fired && Clock::now() < give_up) {
        fired = run.log().find(step.line, before) != std::string::npos;
        if (!fired) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!fired) {
        ++missed;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
    }
    run.broker().set_open_pnl(1, 0);
    const std::size_t flat_reads = run.broker().snapshot_calls();
    run.trade("Sell", 0);
    run.read_after(flat_reads);  // the read after the closing fill
  }
  std::printf("open P&L change -> call-out log line, read every %gs: changes=%zu missed=%d  median %.1f ms  p99 %.1f ms"
              "  max %.1f ms  (aim: under %.0f ms)\n",
              every, ms.size(), missed, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0),
              every * 1000 + 50);
  return 0;
}

// (b) The same daemon first flat, then with one position open, each for `seconds`.
int idle(int seconds, double every) {
  Run run(fmt::format("{:g}", every));
  if (!run.ok()) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto measure = [&](const char* what) {
    const std::size_t reads = run.broker().snapshot_calls();
    const double before = cpu_seconds(run.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double pct = 100.0 * (cpu_seconds(run.pid()) - before) / seconds;
    std::printf("idle %-22s over %ds: %.3f%% of a core, %zu snapshot reads\n", what, seconds, pct,
                run.broker().snapshot_calls() - reads);
    return pct;
  };
  const double flat = measure("flat, stream up");
  run.broker().set_open_pnl(1, -100);
  run.trade("Buy", 1);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double open = measure("one position open");
  std::printf("added by the open position: %.3f%% of a core (aim: under 0.1%%)\n", open - flat);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::stoi(argv[1]) : 100;
  const int idle_s = argc > 2 ? std::stoi(argv[2]) : 30;
  const double every = argc > 3 ? std::stod(argv[3]) : 2.0;
  if (changes > 0 && latency(changes, every) != 0) return 1;
  if (idle_s > 0 && idle(idle_s, every) != 0) return 1;
  return 0;
}
