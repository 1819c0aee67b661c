#pragma once
// The single dispatcher every call-out goes through: repeat suppression, snooze, log, hook,
// and one-at-a-time delivery as a banner and a spoken line.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "alerts/alert.h"
#include "config/config.h"

namespace halvora {

class AlertDispatcher {
 public:
  // TODO(alerts): constructor taking the AlertSettings (by reference, read live), the mute flag,
  // the platform's command runner and an injectable monotonic clock.

  /// Starts the delivery worker on the executor's loop.
  void start(boost::asio::any_io_executor ex);
  /// Delivers every queued alert (also ones fired meanwhile), then ends the worker.
  boost::asio::awaitable<void> stop();
  /// Logs, calls the hook and enqueues; never waits.
  void fire(const Alert& alert);
  /// Forgets which keys have fired; the snooze stays.
  void reset();

  std::function<void(const Alert&)> on_alert;
};

}  // namespace halvora
