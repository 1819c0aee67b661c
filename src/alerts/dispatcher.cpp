#include "alerts/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "platform/log.h"

namespace halvora {
namespace asio = boost::asio;

namespace {

constexpr auto WAIT_FOREVER = asio::steady_timer::time_point::max();

std::string_view icon_for(std::string_view severity) {
  switch (severity_rank(severity)) {
    case 2: return "🔴";
    case 1: return "🟠";
    default: return "🟡";
  }
}

bool is_critical(const Alert& alert) { return alert.severity == "critical"; }

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The worker must outlive any one failed delivery, but a cancellation is not a failed delivery.
bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

AlertDispatcher::AlertDispatcher(const AlertSettings& settings, bool mute)
    : settings_(settings),
      mute_(mute),
      owned_runner_(std::make_unique<SpawnRunner>()),
      runner_(*owned_runner_),
      clock_(steady_seconds),
      platform_(NATIVE_DELIVERY_PLATFORM),
      log_(get_logger("kestrin.alerts")) {}

AlertDispatcher::AlertDispatcher(const AlertSettings& settings, bool mute, CommandRunner& runner,
                                 MonotonicClock clock, DeliveryPlatform platform)
    : settings_(settings),
      mute_(mute),
      runner_(runner),
      clock_(std::move(clock)),
      platform_(platform),
      log_(get_logger("kestrin.alerts")) {}

AlertDispatcher::~AlertDispatcher() = default;

void AlertDispatcher::start(asio::any_io_executor ex) {
  if (running_) return;
  wake_ = std::make_unique<asio::steady_timer>(ex, WAIT_FOREVER);
  worker_done_ = std::make_unique<asio::steady_timer>(ex, WAIT_FOREVER);
  running_ = true;
  stopping_ = false;
  asio::co_spawn(ex, _run(), [this](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log_->error("alert delivery worker ended: {}", e.what());
      } catch (...) {
        log_->error("alert delivery worker ended by an unknown error");
      }
    }
    running_ = false;
    worker_done_->cancel();
  });
}

asio::awaitable<void> AlertDispatcher::stop() {
  if (!running_) co_return;
  stopping_ = true;
  wake_->cancel();
  while (running_) co_await worker_done_->async_wait(asio::as_tuple(asio::use_awaitable));
}

std::size_t AlertDispatcher::drop_queued() {
  const std::size_t dropped = queue_.size();
  queue_.clear();
  return dropped;
}

void AlertDispatcher::fire(const Alert& alert) {
  double now = clock_();
  if (now < snooze_until_ && !is_critical(alert)) {
    log_->info("snoozed ({:.0f}s left): [{}] {}", snooze_until_ - now, alert.rule, alert.message);
    return;
  }
  if (_is_repeat(alert, now)) {
    log_->debug("suppressed repeat alert {}", alert.key);
    return;
  }
  _last_fired[alert.key] = now;
  for (const auto& part : alert.part_keys) _last_fired[part] = now;
  log_->warn("{} ALERT [{}/{}] {}", icon_for(alert.severity), alert.rule, alert.severity, alert.message);
  if (on_alert) on_alert(alert);
  queue_.push_back(alert);
  if (wake_) wake_->cancel();
}

// A merged alert is a repeat only when every one of its parts was announced within the window;
// judging by the worst part's key alone would swallow a part the trader never heard.
bool AlertDispatcher::_is_repeat(const Alert& alert, double now) const {
  auto recent = [&](const std::string& key) {
    auto it = _last_fired.find(key);
    return it != _last_fired.end() && now - it->second < settings_.min_repeat_seconds;
  };
  return recent(alert.key) && std::all_of(alert.part_keys.begin(), alert.part_keys.end(), recent);
}

void AlertDispatcher::reset() { _last_fired.clear(); }

double AlertDispatcher::snooze(double minutes) {
  // A value that is not a number snoozes for the longest time rather than not at all.
  double clamped = std::isnan(minutes) ? SNOOZE_MAX_MINUTES
                                       : std::clamp(minutes, SNOOZE_MIN_MINUTES, SNOOZE_MAX_MINUTES);
  snooze_until_ = clock_() + clamped * 60;
  ++snoozes_used_;
  log_->info("call-outs snoozed for {:.0f} min (use #{} today) — critical alerts still fire", clamped,
             snoozes_used_);
  return clamped * 60;
}

double AlertDispatcher::snooze_left_s() const { return std::max(0.0, snooze_until_ - clock_()); }

asio::awaitable<void> AlertDispatcher::_run() {
  for (;;) {
    while (queue_.empty()) {
      if (stopping_) co_return;
      // fire() and stop() cancel this wait to wake the worker.
      co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Alert alert = std::move(queue_.front());
    queue_.pop_front();
    co_await _deliver(alert);
  }
}

asio::awaitable<void> AlertDispatcher::_deliver(const Alert& alert) {
  if (mute_) co_return;
  // No co_await inside && or ?: : g++ 12 miscompiles coroutine suspension in short-circuit operands.
  bool shown = true;
  if (settings_.notifications) shown = co_await _notify(alert);
  // A Linux desktop may have no notification tool or service at all; the voice is the main
  // channel there, so a missing banner never silences it. macOS keeps banner-then-speech.
  bool speak = shown || platform_ == DeliveryPlatform::linux_desktop;
  if (speak && settings_.voice) co_await _speak(alert);
}

asio::awaitable<bool> AlertDispatcher::_notify(const Alert& alert) {
  Command cmd = banner_command(platform_, alert.message, alert.rule, is_critical(alert));
  std::string why;
  try {
    CommandResult result = co_await runner_.run(cmd);
    if (!exit_status_matters(platform_) || result.ok()) {
      banners_down_ = false;
      co_return true;
    }
    // The tool ran but showed nothing (no notification service).
    why = fmt::format("{} {}", cmd.program, result.describe());
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    why = e.what();
  } catch (const std::exception& e) {
    why = e.what();
  }
  _banner_failed(alert, why);
  co_return false;
}

void AlertDispatcher::_banner_failed(const Alert& alert, const std::string& why) {
  if (platform_ != DeliveryPlatform::linux_desktop) {
    log_->error("alert delivery failed: banner for {}: {}", alert.key, why);
    return;
  }
  // A session without a notification service fails every banner the same way: say it once.
  if (banners_down_) {
    log_->debug("desktop banner not shown for {}: {}", alert.key, why);
    return;
  }
  banners_down_ = true;
  log_->warn("desktop banners unavailable: {}; call-outs are still spoken and shown on the dashboard", why);
}

asio::awaitable<void> AlertDispatcher::_speak(const Alert& alert) {
  if (is_blank(alert.voice)) co_return;
  Command cmd = speech_command(platform_, alert.voice, settings_.voice_name, is_critical(alert));
  try {
    CommandResult result = co_await runner_.run(cmd);
    if (exit_status_matters(platform_) && !result.ok()) {
      log_->error("alert delivery failed: speech for {}: {} {}", alert.key, cmd.program, result.describe());
    }
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    log_->error("alert delivery failed: speech for {}: {}", alert.key, e.what());
  } catch (const std::exception& e) {
    log_->error("alert delivery failed: speech for {}: {}", alert.key, e.what());
  }
}

}  // namespace halvora
