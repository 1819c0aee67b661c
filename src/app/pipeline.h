#pragma once
// The processing pipeline and the two run sequences (live and replay).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"

namespace halvora {

class AICoach;
class AlertDispatcher;
class Engine;
class PushNotifier;
class UpdateCheck;
class Router;
class UIServer;
class UiSink;

/// A start-up failure whose text is already worded for the trader, possibly on several lines.
class StartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How whoever runs a sequence talks to its stop path (run_until_interrupted, on the same loop).
struct StopHooks {
  /// Set by the sequence when its stop path begins: an interrupt from then on must not cancel it.
  bool stopping = false;
  /// Shortens the stop path's waits (queued call-outs are dropped); set while the pipeline lives.
  std::function<void()> hurry;
  /// Given the dashboard right after the pipeline is built, before it starts: the desktop shell
  /// attaches its tray item and web-session wipe here.
  std::function<void(UIServer&)> on_dashboard;
};

/// The long-lived objects of one run; the router holds the engine, the dispatcher and the UI.
struct Pipeline {
  std::unique_ptr<AlertDispatcher> dispatcher;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<PushNotifier> push;  // always made; the dispatcher's hook uses it only when enabled
  std::unique_ptr<UIServer> ui_server;  // the dashboard, when there is a port
  UiSink* ui = nullptr;                 // the same dashboard, as the router sees it
  std::shared_ptr<AICoach> coach;       // the AI coach when it is on; also the engine's coach layer
  std::unique_ptr<Router> router;
  std::unique_ptr<UpdateCheck> update_check;  // live runs only, started by main_live

  Pipeline();
  Pipeline(Pipeline&&) noexcept;
  ~Pipeline();
};

/// Creates dispatcher, engine (deterministic coach), dashboard when ui_port is set, push notifier,
/// hooks, the AI coach when it is enabled and a client can be had, and router. mode is "live" or "replay".
Pipeline build_pipeline(Config& cfg, bool mute, std::string_view mode, std::optional<int> ui_port);

/// The env file a saved token goes to: the one the configuration loader reads (beside the
/// configuration file).
std::filesystem::path live_env_path(const Config& cfg);

/// The live run: pipeline, dispatcher worker, live connection, dashboard; ends only by cancellation or error.
/// The stop path always runs, once, to its end, every step of it even when one fails; an error passes
/// on after it (unless the run was cancelled). hooks, when given, must outlive the run.
boost::asio::awaitable<void> main_live(Config& cfg, bool mute, std::optional<int> ui_port,
                                       StopHooks* hooks = nullptr);

/// The replay run: plays the fixture through the same pipeline; returns after one pass unless looping
/// (or, with a dashboard and no loop, keeps serving until cancelled). The stop path as in main_live.
boost::asio::awaitable<void> main_replay(Config& cfg, std::filesystem::path fixture, double speed, bool mute,
                                         std::optional<int> ui_port, bool loop, StopHooks* hooks = nullptr);

}  // namespace halvora
