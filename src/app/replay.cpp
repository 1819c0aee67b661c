#include "app/replay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "alerts/dispatcher.h"
#include "broker/router.h"
#include "broker/ui_sink.h"
#include "engine/engine.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
// Waits longer than this are capped: a near-zero speed must not overflow the timer's clock.
constexpr double MAX_WAIT_S = 365.0 * 24 * 3600;

std::string error_at(const std::filesystem::path& p, std::size_t index, std::string_view what) {
  return fmt::format("replay {}: frame {}: {}", p.string(), index, what);
}

std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, MAX_WAIT_S)));
}

asio::awaitable<void> sleep_for(double seconds) {
  if (seconds <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(seconds_to_duration(seconds));
  co_await timer.async_wait(asio::use_awaitable);
}

// Paces frames against a schedule rather than frame by frame: each delay moves the schedule on, and
// the driver sleeps only while it is ahead of it. A fast replay (gaps of nanoseconds) therefore costs no
// timer per frame, and a slow one does not drift by handling time.
class Pacer {
 public:
  Pacer() : due_(std::chrono::steady_clock::now()), last_turn_(due_) {}

  asio::awaitable<void> wait(double seconds) {
    if (!(seconds > 0)) co_return;  // no delay: handled at once, without giving up the loop
    due_ += seconds_to_duration(seconds);
    const auto now = std::chrono::steady_clock::now();
    if (due_ > now) {
      asio::steady_timer timer(co_await asio::this_coro::executor, due_);
      co_await timer.async_wait(asio::use_awaitable);
      last_turn_ = std::chrono::steady_clock::now();
    } else {
      due_ = std::max(due_, now - BEHIND_LIMIT);
      // Behind the schedule the loop still gets a turn now and then, so an interrupt or the dashboard
      // is never starved; a turn for every frame would cost more than the frame.
      if (now - last_turn_ >= TURN_EVERY) {
        last_turn_ = now;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
  }

 private:
  // After a stall (a suspended laptop), catch up at most this much in a burst.
  static constexpr std::chrono::seconds BEHIND_LIMIT{1};
  static constexpr std::chrono::milliseconds TURN_EVERY{2};
  std::chrono::steady_clock::time_point due_;
  std::chrono::steady_clock::time_point last_turn_;
};

}  // namespace

asio::awaitable<void> run_replay(Router& router, std::filesystem::path fixture_path, double speed, bool loop,
                                 double loop_pause) {
  static const auto log = get_logger("kestrin.replay");
  const Fixture fixture(fixture_path);
  const double effective_speed = std::max(speed, MIN_SPEED);

  for (;;) {
    log->info("replaying {} frames from {}", fixture.size(), fixture_path.string());
    Pacer pacer;
    auto frames = fixture.frames();
    for (std::size_t i = 0; auto frame = frames.next(); ++i) {
      co_await pacer.wait(frame->delay_s / effective_speed);
      try {
        router.handle_message(frame->frame);
      } catch (const std::exception& e) {
        throw ReplayError(error_at(fixture_path, i, e.what()));
      }
    }
    const auto agg = router.engine.aggregate();
    log->info("replay complete — {} account(s), day PnL ${}, trades {}", agg.accounts, agg.pnl_text(),
              agg.trades);
    if (!loop) co_return;

    co_await sleep_for(loop_pause);
    router.engine.reset_states();
    router.dispatcher.reset();
    if (router.ui) router.ui->reset();
  }
}

}  // namespace halvora
