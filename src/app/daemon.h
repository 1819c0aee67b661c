#pragma once
// Runs the daemon's event loop in the foreground until its run sequence ends or an interrupt stops it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/pipeline.h"
#include "config/config.h"

namespace halvora {

/// The parts of the command line the run sequences take.
struct DaemonRun {
  std::optional<std::filesystem::path> fixture;  // replay this fixture; live when absent
  double speed = 1.0;
  bool loop = false;
  bool mute = false;
  std::optional<int> ui_port;
  /// Called with the dashboard once it exists, before it starts (the desktop shell's hooks).
  std::function<void(UIServer&)> on_dashboard;
};

/// Runs main_replay when a fixture is given, else main_live, on a fresh event loop.
/// Returns true when SIGINT or SIGTERM ended the run, false when the sequence ended on its own.
/// An error from a sequence that ended on its own is rethrown after its stop path has run.
/// From the end of the run on, SIGINT and SIGTERM are ignored: the program is on its way out, and
/// a late interrupt must not cut the stop short.
bool run_daemon(Config& cfg, const DaemonRun& run);

/// The event-loop core of run_daemon, for any run sequence: the first SIGINT/SIGTERM emits a terminal
/// cancellation into the sequence, which then runs its own stop path (it must reset its cancellation
/// state before awaiting anything there, and set hooks.stopping when that path begins). Every later
/// interrupt only calls hooks.hurry: the stop path always runs to its end, once. After an interrupt a
/// failure of the sequence is logged, not rethrown: the stop the trader asked for has happened.
/// With ignore_signals_after, SIGINT and SIGTERM stay ignored once the loop is gone (with no moment
/// in between at which they would end the process).
bool run_until_interrupted(const std::function<boost::asio::awaitable<void>(StopHooks&)>& sequence,
                           bool ignore_signals_after = false);

}  // namespace halvora
