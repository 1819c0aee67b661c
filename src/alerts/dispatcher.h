#pragma once
// The single dispatcher every call-out goes through: repeat suppression, snooze, log, hook,
// and one-at-a-time delivery as a banner and a spoken line.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "alerts/alert.h"
#include "config/config.h"
#include "platform/delivery.h"
#include "platform/process.h"

namespace spdlog {
class logger;
}

namespace halvora {

class PushNotifier;

/// A monotonic clock in seconds; only differences between its readings mean anything.
using MonotonicClock = std::function<double()>;
/// steady_clock in seconds.
double steady_seconds();

/// Snooze lengths are clamped to this range, in minutes.
inline constexpr double SNOOZE_MIN_MINUTES = 1;
inline constexpr double SNOOZE_MAX_MINUTES = 60;

/// The one place that decides whether an alert reaches the trader. Lives on the event loop's
/// thread: every member is called from it. Call stop() (or let the loop die) before destroying it
/// while the worker runs.
class AlertDispatcher {
 public:
  /// Real child processes, steady clock, this machine's delivery tools.
  explicit AlertDispatcher(const AlertSettings& settings, bool mute = false);
  /// With the collaborators given (the runner must outlive the dispatcher).
  AlertDispatcher(const AlertSettings& settings, bool mute, CommandRunner& runner,
                  MonotonicClock clock = steady_seconds,
                  DeliveryPlatform platform = NATIVE_DELIVERY_PLATFORM);
  AlertDispatcher(const AlertDispatcher&) = delete;
  AlertDispatcher& operator=(const AlertDispatcher&) = delete;
  ~AlertDispatcher();

  /// Starts the delivery worker on the executor's loop; a second call while it runs does nothing.
  void start(boost::asio::any_io_executor ex);
  /// Delivers every queued alert (also ones fired meanwhile), then ends the worker.
  /// Returns at once when the worker never started.
  boost::asio::awaitable<void> stop();
  /// Forgets the alerts still waiting for banner and speech (each was logged, and handed to the
  /// dashboard, when it fired); a delivery under way finishes. Returns how many were dropped.
  std::size_t drop_queued();
  /// Logs, calls the hook and enqueues; never waits. Exceptions from the hook reach the caller.
  void fire(const Alert& alert);
  /// Forgets which keys have fired; the snooze stays.
  void reset();
  /// Forgets that one key has fired, so its next firing is never a repeat.
  void forget(const std::string& key) { _last_fired.erase(key); }

  /// Holds back non-critical alerts for the clamped minutes (1..60); returns the length in seconds.
  double snooze(double minutes);
  /// Ends a snooze at once.
  void unsnooze() { snooze_until_ = 0.0; }
  /// Seconds of snooze left, never below zero.
  double snooze_left_s() const;
  int snoozes_used() const { return snoozes_used_; }
  /// Alerts waiting for banner and speech.
  std::size_t queued() const { return queue_.size(); }
  bool mute() const { return mute_; }

  /// Called with every alert that passes, before it is queued (dashboard first, then push).
  std::function<void(const Alert&)> on_alert;
  /// Set by the pipeline; never used by the dispatcher itself (the test alert reads it).
  PushNotifier* push_notifier = nullptr;

 private:
  boost::asio::awaitable<void> _run();
  boost::asio::awaitable<void> _deliver(const Alert& alert);
  /// False when the banner could not be shown; on macOS that skips the speech.
  boost::asio::awaitable<bool> _notify(const Alert& alert);
  /// A banner that could not be shown: logged loudly once per spell on a Linux desktop.
  void _banner_failed(const Alert& alert, const std::string& why);
  boost::asio::awaitable<void> _speak(const Alert& alert);
  bool _is_repeat(const Alert& alert, double now) const;

  const AlertSettings& settings_;
  bool mute_;
  std::unique_ptr<CommandRunner> owned_runner_;
  CommandRunner& runner_;
  MonotonicClock clock_;
  DeliveryPlatform platform_;
  std::shared_ptr<spdlog::logger> log_;

  std::unordered_map<std::string, double> _last_fired;
  std::deque<Alert> queue_;
  double snooze_until_ = 0.0;
  int snoozes_used_ = 0;

  // The worker sleeps on `wake_` (never expiring) until fire() or stop() cancels the wait;
  // stop() sleeps on `worker_done_` until the worker's completion handler cancels it.
  std::unique_ptr<boost::asio::steady_timer> wake_;
  std::unique_ptr<boost::asio::steady_timer> worker_done_;
  bool running_ = false;
  bool stopping_ = false;
  // Set after the first failed banner on a Linux desktop, cleared by the next one that shows.
  bool banners_down_ = false;
};

}  // namespace halvora
