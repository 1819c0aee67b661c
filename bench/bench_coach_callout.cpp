// Does the AI coach ever delay a call-out? The real pipeline (router, engine, dispatcher, and the AI
// coach over real TLS) plays a losing streak whose entries are all called out, one fill every 250 ms,
// while the fake Messages API on 127.0.0.1 takes 5 s over every answer. For each deterministic
// call-out we take the time from the moment its fill was due to the moment the dispatcher fired it,
// with the coach off and on, runs taken turn about. Run: bench_coach_callout [runs] (default 3).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alerts/dispatcher.h"
#include "app/child_process.h"
#include "app/pipeline.h"
#include "broker/router.h"
#include "coach/ai_coach.h"
#include "config/config.h"
#include "engine/engine.h"
#include "support/servers/fake_messages.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using halvora::testing::FakeMessagesApi;

constexpr int FILLS = 41;
constexpr auto SPACING = 250ms;
constexpr auto ANSWER_DELAY = 5s;

const char* CONFIG = R"(environment: demo
timezone: "America/New_York"
rules:
  daily_loss_limit: 100000
  max_trades_per_day: 100
  revenge_window_seconds: 180
session_windows:
  - name: "all day"
    days: [Mon, Tue, Wed, Thu, Fri]
    start: "00:00"
    end: "23:59"
instruments:
  NQ:
    multiplier: 20
alerts:
  min_repeat_seconds: 0
ai:
  enabled: {}
  min_seconds_between: 0
  max_per_session: 1000
)";

nlohmann::json frame(const std::string& type, nlohmann::json entity) {
  return {{"e", "props"}, {"d", {{"entityType", type}, {"entity", std::move(entity)}}}};
}

// Buy, then sell lower: every exit loses, so every later entry is a revenge entry (a call-out) and
// every fill is a moment the coach reviews.
nlohmann::json fill_frame(int i) {
  const int seconds = i * 30;  // the fills' own stamps, 30 s apart: inside the revenge window
  return frame("fill", {{"id", 1000 + i},
                        {"accountId", 1},
                        {"contractId", 10},
                        {"timestamp", fmt::format("2026-12-15T15:{:02}:{:02}Z", seconds / 60, seconds % 60)},
                        {"action", i % 2 == 0 ? "Buy" : "Sell"},
                        {"qty", 1},
                        {"price", i % 2 == 0 ? 21000.0 : 20990.0}});
}

struct RunFigures {
  std::vector<double> lateness_ms;  // per deterministic call-out
  int nudges = 0;
  long long calls = 0;
};

RunFigures run(bool ai_on, const std::filesystem::path& dir) {
  halvora::test_support::write_text(dir / "config.yaml", fmt::format(fmt::runtime(CONFIG), ai_on ? "true" : "false"));
  halvora::Config cfg = halvora::load_config(dir / "config.yaml");
  cfg.anthropic_api_key = "sk-ant-bench";
  asio::io_context io;  // outlives the pipeline, whose HTTPS connections live on it
  halvora::Pipeline p = halvora::build_pipeline(cfg, /*mute=*/true, "replay", std::nullopt);
  if (ai_on != static_cast<bool>(p.coach)) {
    std::fprintf(stderr, "the coach is %s, expected %s\n", p.coach ? "on" : "off", ai_on ? "on" : "off");
    std::exit(1);
  }

  RunFigures out;
  Clock::time_point due{};
  p.dispatcher->on_alert = [&](const halvora::Alert& alert) {
    if (alert.rule == "Coach") {
      ++out.nudges;
    } else {
      out.lateness_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
  };

  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        p.dispatcher->start(ex);
        p.engine->coach().start(ex);
        p.router->handle_message(frame("account", {{"id", 1}, {"name", "Bench A"}}));
        p.router->handle_message(frame("contract", {{"id", 10}, {"name", "NQZ6"}}));
        asio::steady_timer timer(ex);
        const auto start = Clock::now();
        for (int i = 0; i < FILLS; ++i) {
          due = start + i * SPACING;
          timer.expires_at(due);
          co_await timer.async_wait(asio::use_awaitable);
          p.router->handle_message(fill_frame(i));
        }
        // Let the last answers come in, then stop as the program does.
        timer.expires_after(ANSWER_DELAY + 500ms);
        co_await timer.async_wait(asio::use_awaitable);
        if (p.coach) out.calls = p.coach->calls_made();
        co_await p.engine->coach().stop();
        co_await p.dispatcher->stop();
      },
      asio::use_future);
  io.run();
  done.get();
  return out;
}

struct Summary {
  double median = 0, p90 = 0, max = 0;
};

Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  halvora::test_support::TempDir dir;
  const auto pki = halvora::testing::make_test_pki(dir.path() / "pki");
  ::setenv("SSL_CERT_FILE", pki.ca_pem.c_str(), 1);
  FakeMessagesApi fake(pki, "sk-ant-bench");
  fake.always(FakeMessagesApi::nudge(true, "calm", "Slow down.", "Slow down.", ANSWER_DELAY));
  ::setenv("HALVORA_AI_HOST", fake.host().c_str(), 1);

  std::vector<double> off, on;
  int nudges = 0;
  long long calls = 0;
  for (int r = 0; r < runs; ++r) {
    auto a = run(false, dir.path());
    off.insert(off.end(), a.lateness_ms.begin(), a.lateness_ms.end());
    auto b = run(true, dir.path());
    on.insert(on.end(), b.lateness_ms.begin(), b.lateness_ms.end());
    nudges += b.nudges;
    calls += b.calls;
  }
  const auto s_off = summarize(off), s_on = summarize(on);
  std::printf("call-out lateness after its fill was due (%d runs, %d fills each, one every %lld ms; API answers "
              "after %lld s)\n",
              runs, FILLS, static_cast<long long>(SPACING.count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ANSWER_DELAY).count()));
  std::printf("  AI off: %zu call-outs  median %.3f ms  p90 %.3f ms  max %.3f ms\n", off.size(), s_off.median,
              s_off.p90, s_off.max);
  std::printf("  AI on:  %zu call-outs  median %.3f ms  p90 %.3f ms  max %.3f ms  (%lld coach calls, %d nudges, "
              "%zu requests at the fake)\n",
              on.size(), s_on.median, s_on.p90, s_on.max, calls, nudges, fake.requests().size());
  if (!fake.problems().empty()) std::printf("  request problems at the fake: %s\n", fake.problems().front().c_str());
  return 0;
}
