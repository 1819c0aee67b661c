#include "app/replay.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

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
using json = nlohmann::json;

// Waits longer than this are capped: a near-zero speed must not overflow the timer's clock.
constexpr double MAX_WAIT_S = 365.0 * 24 * 3600;

std::string error_at(const std::filesystem::path& p, std::size_t index, std::string_view what) {
  return fmt::format("replay {}: frame {}: {}", p.string(), index, what);
}

std::optional<double> numeric_text(const std::string& s) {
  std::string_view v = s;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(out)) return std::nullopt;
  return out;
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
// timer per frame, only a turn of the event loop, and a slow one does not drift by handling time.
class Pacer {
 public:
  Pacer() : due_(std::chrono::steady_clock::now()) {}

  asio::awaitable<void> wait(double seconds) {
    if (!(seconds > 0)) co_return;  // no delay: handled at once, without giving up the loop
    due_ += seconds_to_duration(seconds);
    const auto now = std::chrono::steady_clock::now();
    if (due_ > now) {
      asio::steady_timer timer(co_await asio::this_coro::executor, due_);
      co_await timer.async_wait(asio::use_awaitable);
    } else {
      due_ = std::max(due_, now - BEHIND_LIMIT);
      // Still give the loop a turn, so an interrupt or the dashboard is never starved.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }

 private:
  // After a stall (a suspended laptop), catch up at most this much in a burst.
  static constexpr std::chrono::seconds BEHIND_LIMIT{1};
  std::chrono::steady_clock::time_point due_;
};

}  // namespace

std::vector<ReplayFrame> load_fixture(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw ReplayError(fmt::format("replay {}: cannot read the fixture", path.string()));
  std::string text;
  if (const auto size = in.tellg(); size > 0) text.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw ReplayError(fmt::format("replay {}: cannot read the fixture", path.string()));
  }

  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    throw ReplayError(fmt::format("replay {}: not valid JSON (byte {})", path.string(), e.byte));
  }
  if (!doc.is_array()) throw ReplayError(fmt::format("replay {}: the fixture is not a JSON array", path.string()));

  std::vector<ReplayFrame> frames;
  frames.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto& rec = doc[i];
    if (!rec.is_object()) throw ReplayError(error_at(path, i, "not an object"));
    ReplayFrame f;
    if (auto d = rec.find("delay"); d != rec.end() && !d->is_null()) {
      if (d->is_number()) {
        f.delay_s = d->get<double>();
      } else if (auto v = d->is_string() ? numeric_text(d->get<std::string>()) : std::nullopt) {
        f.delay_s = *v;
      } else {
        throw ReplayError(error_at(path, i, "\"delay\" is not a number"));
      }
    }
    auto fr = rec.find("frame");
    if (fr == rec.end()) throw ReplayError(error_at(path, i, "no \"frame\""));
    if (!fr->is_object()) throw ReplayError(error_at(path, i, "\"frame\" is not an object"));
    f.frame = std::move(*fr);
    frames.push_back(std::move(f));
  }
  return frames;
}

asio::awaitable<void> run_replay(Router& router, std::filesystem::path fixture_path, double speed, bool loop,
                                 double loop_pause) {
  static const auto log = get_logger("kestrin.replay");
  const auto frames = load_fixture(fixture_path);
  const double effective_speed = std::max(speed, MIN_SPEED);

  for (;;) {
    log->info("replaying {} frames from {}", frames.size(), fixture_path.string());
    Pacer pacer;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      co_await pacer.wait(frames[i].delay_s / effective_speed);
      try {
        router.handle_message(frames[i].frame);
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
