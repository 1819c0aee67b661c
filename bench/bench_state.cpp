// The dashboard rebuilds and sends the whole state message once a second and after every change,
// so building and serializing it for a busy desk must stay far below a millisecond.

#include <benchmark/benchmark.h>

#include <deque>

#include <spdlog/logger.h>

#include "events/events.h"
#include "config/clock.h"
#include "config/config.h"
#include "dashboard/state.h"
#include "engine/engine.h"
#include "engine/history.h"
#include "platform/log.h"

namespace halvora {
namespace {

constexpr long long NQ = 4012;
constexpr long long ES = 4014;
constexpr long long ACCOUNTS = 10;

Config bench_config() {
  Config cfg;
  cfg.tz = *find_zone("America/New_York");
  SessionWindow rth;
  rth.name = "RTH";
  rth.days = {0, 1, 2, 3, 4};
  rth.start = {9, 30};
  rth.end = {16, 0};
  cfg.session_windows = {rth};
  cfg.instruments = {{"MNQ", 2.0}, {"NQ", 20.0}, {"ES", 50.0}};
  cfg.rules.daily_loss_limit = 1000;
  cfg.account_risks = {AccountRisk{"Eval", 50000, 2000, true, 3000}, AccountRisk{"7", 100000, 3000, false, 6000}};
  cfg.account_rule_overrides = {{"Eval 3", {{"daily_loss_limit", 500}}}};
  return cfg;
}

Instant at(int minute, int second = 0) {
  return parse_ts(std::string_view("2026-06-01T10:00:00-04:00")) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// Ten accounts with a few round trips each, open positions on half of them, full alert and fill rings.
struct Desk {
  Config cfg = bench_config();
  Engine engine{cfg};
  FeedRing alerts;
  FeedRing fills;
  SessionHistory history;

  Desk() {
    std::deque<ojson> alerts_seen;
    std::deque<ojson> fills_seen;
    get_logger("kestrin.rules")->set_level(spdlog::level::off);
    for (auto [id, name] : {std::pair{NQ, "NQU6"}, std::pair{ES, "ESU6"}}) {
      Event e = ContractInfo{id, name};
      engine.process(e);
    }
    long long fill_id = 1;
    for (long long a = 1; a <= ACCOUNTS; ++a) {
      Event acct = AccountInfo{a, "Eval " + std::to_string(a)};
      engine.process(acct);
      for (int t = 0; t < 4; ++t) {
        Fill in{at(t * 5), fill_id++, NQ, "Buy", 1, 18000.0, a, 0};
        Fill out{at(t * 5 + 2), fill_id++, NQ, "Sell", 1, 18000.0 + (t % 2 ? 5 : -4), a, 0};
        for (Fill f : {in, out}) {
          Event e = f;
          for (const auto& alert : engine.process(e)) {
            if (alerts_seen.size() < ALERT_RING_SIZE) alerts_seen.push_front(alert_entry(alert, f.ts));
          }
          if (fills_seen.size() < FILL_RING_SIZE) fills_seen.push_front(fill_entry(std::get<Fill>(e), engine));
        }
      }
      if (a % 2 == 0) {
        Event open = Fill{at(30), fill_id++, ES, "Sell", 2, 5200.25, a, 0};
        engine.process(open);
      }
    }
    Alert filler{"overtrade@1", "urgent", "Overtrading", "voice", "Trade 6 of 5 — you are past your limit.", "Eval 1"};
    while (alerts_seen.size() < ALERT_RING_SIZE) alerts_seen.push_back(alert_entry(filler, at(20)));
    Fill tape{at(25), 0, NQ, "Buy", 1, 18001.0, 1, 0};
    while (fills_seen.size() < FILL_RING_SIZE) fills_seen.push_back(fill_entry(tape, engine));
    // Into the rings oldest first, as the server receives them.
    for (auto it = alerts_seen.rbegin(); it != alerts_seen.rend(); ++it) alerts.push_front(*it);
    for (auto it = fills_seen.rbegin(); it != fills_seen.rend(); ++it) fills.push_front(*it);
  }

  StateSources sources() {
    return StateSources{.engine = engine,
                        .cfg = cfg,
                        .mode = "live",
                        .alerts = alerts,
                        .fills = fills,
                        .last_sync = at(40),
                        .wall_now = at(40, 3),
                        .conn_state = "connected",
                        .conn_detail = "",
                        .autostart = false,
                        .onboarded = true,
                        .history = &history};
  }
};

// Build and serialize: what one push costs before it reaches the sockets. Arg 1 is the text form a
// push uses; arg 0 builds the whole message with copied rings and dumps it.
void BM_StateMessage(benchmark::State& st) {
  Desk desk;
  const StateSources src = desk.sources();
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = st.range(0) ? snapshot_text(src) : snapshot(src).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateMessage)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Building alone, to see how the cost splits between assembling and dumping; arg 0 empties the
// alert and fill rings, whose entries are copied into every message.
void BM_StateMessageBuildOnly(benchmark::State& st) {
  Desk desk;
  if (st.range(0) == 0) {
    desk.alerts.clear();
    desk.fills.clear();
  }
  const StateSources src = desk.sources();
  for (auto _ : st) {
    ojson msg = snapshot(src);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_StateMessageBuildOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
