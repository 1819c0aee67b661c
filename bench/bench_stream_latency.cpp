// How soon a fill is called out, measured around the real binary against the fake broker (real TLS,
// test CA): from the moment the broker has written the fill to the alert being fired (its log line) and
// to the dashboard's WebSocket carrying it. The streaming feed and the REST poll in the same run, then
// the CPU an idle streaming connection costs beside an idle poll.
// Run: bench_stream_latency [stream fills] [poll fills] [idle seconds]   (defaults 200, 20, 60)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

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
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Contract id and symbol go in step: fill 12 trades contract 7012, registered as SYM0012. The
// constructor of Run and measure() both build on this base.
constexpr long long FIRST_CONTRACT = 7000;

// Binding to port 0 lets the kernel pick an unused port. The acceptor closes on return, which
// leaves the number for the daemon to bind.
int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// CPU time of every thread of the process, in nanoseconds' resolution (the scheduler's own count).
double cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  // With the error code, a process that is already gone gives an empty loop and a total of 0
  // instead of an exception here.
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream stat(task.path() / "schedstat");
    long long on_cpu_ns = 0;
    // The first field of schedstat is the time spent on a CPU. A thread that ended after the
    // listing fails the read and adds nothing.
    if (stat >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) / 1e9;
  }
  return total;
}

// The moment each symbol first appeared in an alert the page was sent.
struct PageClock {
  // Guards seen, which the reader thread fills while the measuring thread looks symbols up.
  std::mutex mu;
  std::map<std::string, Clock::time_point> seen;
  // Looked at only between messages: a reader blocked in ws.read notices it once a message arrives
  // or the socket closes.
  std::atomic<bool> stop{false};

  // Runs on its own thread until stop is set or the connection ends. A closed socket surfaces as
  // an exception, which is the normal way out, so it is swallowed.
  void read(int port) {
    try {
      asio::io_context io;
      websocket::stream<asio::ip::tcp::socket> ws(io);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
      ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
      while (!stop) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        // Taken before the JSON is parsed, so the parsing does not count towards the page's
        // latency.
        const auto at = Clock::now();
        const json s = json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
        if (!s.is_object()) continue;
        std::lock_guard lock(mu);
        for (const auto& a : s["alerts"]) {
          const std::string message = a.value("message", "");
          const auto sym = message.find("SYM");
          // An alert can come again in later messages; emplace keeps the time of the first. The 7
          // characters are SYM and four digits, as in SYM0042.
          if (sym != std::string::npos) seen.emplace(message.substr(sym, 7), at);
        }
      }
    } catch (const std::exception&) {
    }
  }
  std::optional<Clock::time_point> at(const std::string& sym) {
    std::lock_guard lock(mu);
    auto it = seen.find(sym);
    if (it == seen.end()) return std::nullopt;
    return it->second;
  }
};

// Both lists count milliseconds from the moment the fill was written. They can differ in length:
// an alert that was logged but not seen on the page in time adds to fired_ms only.
struct Figures {
  std::vector<double> fired_ms, page_ms;
};

// Sorts its own copy and takes the nearest rank. For 200 values and p = 0.99, 0.99 * 199 + 0.5 =
// 197.51 gives index 197; p = 1.0 gives the last value, the maximum. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print(const char* feed, const Figures& f) {
  std::printf("%-6s fills=%zu  fired: median %.1f ms  p99 %.1f ms  max %.1f ms  |  page: median %.1f ms  p99 %.1f ms\n",
              feed, f.fired_ms.size(), percentile(f.fired_ms, 0.5), percentile(f.fired_ms, 0.99),
              percentile(f.fired_ms, 1.0), percentile(f.page_ms, 0.5), percentile(f.page_ms, 0.99));
}

// Edits the config as text: everything from session_windows: up to the dollars-per-point comment
// gives way to one window covering the whole week. That comment must be present, since substr
// throws when it is not found.
std::string all_day(std::string config) {
  const auto from = config.find("session_windows:");
  const auto to = config.find("\n# Dollars per point");
  config = config.substr(0, from) +
           "session_windows:\n  - name: \"all day\"\n    days: [Mon, Tue, Wed, Thu, Fri, Sat, Sun]\n"
           "    start: \"00:00\"\n    end: \"23:59\"\n" +
           config.substr(to);
  // Only the oversize rule speaks: one call-out per fill, nothing merged or held back.
  for (const auto& [from_text, to_text] : std::vector<std::pair<std::string, std::string>>{
           {"daily_loss_limit: 500", "daily_loss_limit: 0"}, {"max_trades_per_day: 8", "max_trades_per_day: 100000"}}) {
    const auto at = config.find(from_text);
    if (at != std::string::npos) config.replace(at, from_text.size(), to_text);
  }
  return config;
}

// One daemon with its own directory, fake broker and port. Check ok() after construction, call
// watch_page() at most once, then call measure() with a fresh i each time: a repeated i would find
// the page time of the earlier fill.
class Run {
 public:
  Run(const std::string& feed, int contracts) : pki_(halvora::testing::make_test_pki(dir_.path() / "pki")), broker_(pki_) {
    // The trading date is New York's, not UTC's: at 02:00 UTC on 2 June it is still 1 June there.
    // The broker's day and every fill use this one date.
    const auto local = date::make_zoned("America/New_York", std::chrono::system_clock::now()).get_local_time();
    const date::year_month_day today{date::floor<date::days>(local)};
    y_ = static_cast<int>(today.year());
    m_ = static_cast<int>(static_cast<unsigned>(today.month()));
    d_ = static_cast<int>(static_cast<unsigned>(today.day()));
    broker_.standard_day(y_, m_, d_);
    for (int i = 0; i < contracts; ++i) broker_.set_contract(FIRST_CONTRACT + i, fmt::format("SYM{:04}", i));
    // The daemon gets the same token through its environment below, so the two must change
    // together.
    broker_.accept_token("eyJbench", 77);
    std::string config = all_day(halvora::test_support::slurp(fs::path(HALVORA_SOURCE_DIR) / "resources/config.yaml"));
    if (feed == "poll") config = halvora::test_support::polling_only(config);
    halvora::test_support::write_text(dir_.path() / "conf/config.yaml", config);
    port_ = free_port();
    child_.emplace(fs::path(HALVORA_BINARY),
                   std::vector<std::string>{"--config", (dir_.path() / "conf/config.yaml").string(), "--mute",
                                            "--ui-port", std::to_string(port_)},
                   std::map<std::string, std::string>{{"HOME", (dir_.path() / "home").string()},
                                                      {"XDG_CONFIG_HOME", ""},
                                                      {"TRADOVATE_ACCESS_TOKEN", "eyJbench"},
                                                      {"HALVORA_BROKER_HOST", broker_.host()},
                                                      {"HALVORA_UPDATE_URL", "https://127.0.0.1:9/version.json"},
                                                      {"SSL_CERT_FILE", pki_.ca_pem.string()}},
                   dir_.path());
    // Readiness is read from the daemon's log, and each feed has its own line. If that wording
    // changes, the wait runs its full 60 seconds and ok() stays false.
    const std::string ready = feed == "stream" ? "live: streaming from Tradovate" : "state seeded";
    ok_ = child_->wait_until([&] { return child_->err_so_far().find(ready) != std::string::npos; },
                             std::chrono::seconds(60));
    if (!ok_) std::fprintf(stderr, "the daemon did not go live:\n%s\n", child_->err_so_far().c_str());
  }
  ~Run() {
    // The order matters: stop is set, the daemon ends so that a blocked read returns, and the
    // thread is joined before page_, which it uses, is destroyed.
    page_.stop = true;
    if (reader_.joinable()) {
      child_.reset();  // the page's socket closes with the daemon
      reader_.join();
    }
  }
  bool ok() const { return ok_; }
  void watch_page() {
    reader_ = std::thread([this] { page_.read(port_); });
    // Gives the reader time to connect before the first fill; nothing reports back that it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  pid_t pid() const { return child_->pid(); }

  // Fill i (a 6-lot of its own contract, over the 4-contract cap), through the stream or the REST list.
  void measure(bool stream, int i, Figures& out) {
    const std::string sym = fmt::format("SYM{:04}", i);
    const json fill = FakeBroker::fill(10000 + i, 20000 + i, "Buy", 6, 100.0 + i,
                                       fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(
                                                                    std::chrono::system_clock::now())),
                                       FIRST_CONTRACT + i, y_, m_, d_);
    // Taken before the fill is handed over, so the searches below see only log text written after
    // this point.
    const std::size_t before = child_->err_so_far().size();
    Clock::time_point written;
    if (stream) {
      // The fill joins the REST list before it is pushed, so both sources agree by the time the
      // daemon hears of it.
      broker_.add_fill(fill);
      written = broker_.ws_push_entity("fill", fill);
    } else {
      broker_.add_fill(fill);
      // The clock starts as soon as the fill is listed, so the wait for the next poll is part of
      // the figure.
      written = Clock::now();
    }
    // The log line is looked for every millisecond, so the figure is not the looking's own pace.
    bool fired = false;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!fired && Clock::now() < give_up) {
      const std::string err = child_->err_so_far();
      fired = err.find("ALERT [", before) != std::string::npos && err.find(sym, before) != std::string::npos;
      if (!fired) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto fired_at = Clock::now();
    // A fill with no call-out within 30 seconds leaves no figure at all, and the printed fill
    // count drops by one.
    if (!fired) return;
    out.fired_ms.push_back(std::chrono::duration<double, std::milli>(fired_at - written).count());
    // The arrival time comes from the reader thread, so the pace of this loop does not affect it.
    // After 3000 tries the page figure is left out.
    for (int k = 0; k < 3000; ++k) {
      if (auto at = page_.at(sym)) {
        out.page_ms.push_back(std::chrono::duration<double, std::milli>(*at - written).count());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  // Declaration order counts: the certificates are written inside dir_ and the broker is built
  // from them. Destruction runs backwards, so the directory goes last.
  halvora::test_support::TempDir dir_;
  halvora::testing::TestPki pki_;
  FakeBroker broker_;
  int y_ = 0, m_ = 0, d_ = 0, port_ = 0;
  std::optional<halvora::test_support::Child> child_;
  bool ok_ = false;
  PageClock page_;
  std::thread reader_;
};

// Share of one core, summed over threads: 0.3 s of CPU in 60 s is 0.5%. The first 5 seconds are
// left out so that start-up work does not count. Returns -1 if the daemon did not go live; seconds
// must not be 0.
double idle_cpu_pct(const std::string& feed, int seconds) {
  Run run(feed, 1);
  if (!run.ok()) return -1;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double before = cpu_seconds(run.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 100.0 * (cpu_seconds(run.pid()) - before) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int stream_fills = argc > 1 ? std::stoi(argv[1]) : 200;
  const int poll_fills = argc > 2 ? std::stoi(argv[2]) : 20;
  const int idle_s = argc > 3 ? std::stoi(argv[3]) : 60;
  {
    // One contract per fill. The block ends this daemon and its broker before the poll run starts.
    Run run("stream", stream_fills);
    if (!run.ok()) return 1;
    run.watch_page();
    Figures f;
    for (int i = 0; i < stream_fills; ++i) {
      run.measure(true, i, f);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    print("stream", f);
  }
  {
    Run run("poll", poll_fills);
    if (!run.ok()) return 1;
    run.watch_page();
    Figures f;
    // The fixed seed repeats the same delays on each run, which keeps results comparable.
    std::mt19937 random(20261218);
    // Milliseconds, both ends included. Without the random wait, each fill would follow right
    // after the poll that found the last one and wait nearly a full cycle.
    std::uniform_int_distribution<int> anywhere_in_a_cycle(0, 7999);
    for (int i = 0; i < poll_fills; ++i) {
      // Fills land anywhere in the poll's 8 s cycle, as they do in real life.
      std::this_thread::sleep_for(std::chrono::milliseconds(anywhere_in_a_cycle(random)));
      run.measure(false, i, f);
    }
    print("poll", f);
  }
  // The two measurements run one after the other, so the default takes over two minutes; 0 skips
  // them.
  if (idle_s > 0) {
    std::printf("idle cpu over %ds: stream %.3f%% of a core, poll %.3f%% of a core\n", idle_s,
                idle_cpu_pct("stream", idle_s), idle_cpu_pct("poll", idle_s));
  }
  return 0;
}
