// The engine's hot paths: a snapshot re-delivers every fill of the day every few seconds, so a
// repeated fill must cost next to nothing, and a new fill with all its checks stays in microseconds.

#include <benchmark/benchmark.h>

#include <spdlog/logger.h>

#include "events/events.h"
#include "config/clock.h"
#include "config/config.h"
#include "engine/engine.h"
#include "platform/log.h"

namespace halvora {
namespace {

constexpr long long NQ = 4012;

Config bench_config() {
  Config cfg;
  cfg.tz = *find_zone("America/New_York");
  SessionWindow rth;
  rth.days = {0, 1, 2, 3, 4};
  rth.start = {9, 30};
  rth.end = {16, 0};
  cfg.session_windows = {rth};
  cfg.instruments = {{"MNQ", 2.0}, {"NQ", 20.0}, {"ES", 50.0}};
  cfg.rules.daily_loss_limit = 1000;
  return cfg;
}

const Instant OPEN = parse_ts(std::string_view("2026-06-01T10:00:00-04:00"));

void quiet_rules_log() { get_logger("kestrin.rules")->set_level(spdlog::level::off); }

void prime(Engine& engine, long long accounts) {
  for (long long a = 1; a <= accounts; ++a) {
    Event acct = AccountInfo{a, "Eval " + std::to_string(a)};
    engine.process(acct);
  }
  Event contract = ContractInfo{NQ, "NQU6"};
  engine.process(contract);
}

// One fill the engine has already applied, delivered again; arg 1 = the broker's trade date is known.
void BM_RepeatedFill(benchmark::State& st) {
  quiet_rules_log();
  const Config cfg = bench_config();
  Engine engine(cfg);
  prime(engine, 1);
  if (st.range(0)) engine.trade_date = date::year{2026} / 6 / 1;
  Event fill = Fill{OPEN, 1, NQ, "Buy", 1, 18000.0, 1, 0};
  engine.process(fill);
  for (auto _ : st) {
    auto alerts = engine.process(fill);
    benchmark::DoNotOptimize(alerts);
  }
}
BENCHMARK(BM_RepeatedFill)->Arg(1)->Arg(0);

// Fresh fills, alternating entries and losing exits, so every check runs and most of them fire.
void BM_NewFill(benchmark::State& st) {
  quiet_rules_log();
  const Config cfg = bench_config();
  Engine engine(cfg);
  prime(engine, 1);
  engine.trade_date = date::year{2026} / 6 / 1;
  long long id = 0;
  for (auto _ : st) {
    ++id;
    const bool entry = id % 2 == 1;
    Event fill = Fill{OPEN + std::chrono::seconds{id % 4096}, id, NQ, entry ? "Buy" : "Sell", 1,
                      entry ? 18000.0 : 17999.75, 1, 0};
    auto alerts = engine.process(fill);
    benchmark::DoNotOptimize(alerts);
    if (id % 4096 == 0) engine.reset_states();  // keep the day a realistic size
  }
}
BENCHMARK(BM_NewFill);

// A live snapshot: 20 accounts with 500 fills each, all applied before, passed through again.
void BM_SnapshotPass(benchmark::State& st) {
  quiet_rules_log();
  const Config cfg = bench_config();
  Engine engine(cfg);
  constexpr long long ACCOUNTS = 20, FILLS = 500;
  prime(engine, ACCOUNTS);
  engine.trade_date = date::year{2026} / 6 / 1;
  std::vector<Event> snapshot;
  long long id = 0;
  for (long long a = 1; a <= ACCOUNTS; ++a) {
    for (long long i = 0; i < FILLS; ++i) {
      ++id;
      snapshot.push_back(Fill{OPEN + std::chrono::seconds{i}, id, NQ, i % 2 ? "Sell" : "Buy", 1, 18000.0, a, 0});
    }
  }
  for (auto& e : snapshot) engine.process(e);
  for (auto _ : st) {
    for (auto& e : snapshot) {
      auto alerts = engine.process(e);
      benchmark::DoNotOptimize(alerts);
    }
  }
  st.SetItemsProcessed(st.iterations() * ACCOUNTS * FILLS);
}
BENCHMARK(BM_SnapshotPass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
