#include "app/pipeline.h"

#include <chrono>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "alerts/dispatcher.h"
#include "alerts/push_notifier.h"
#include "app/paths.h"
#include "app/replay.h"
#include "coach/ai_coach.h"
#include "live/live_connection.h"
#include "broker/router.h"
#include "broker/ui_sink.h"
#include "dashboard/server.h"
#include "engine/engine.h"
#include "platform/autostart.h"
#include "platform/log.h"
#include "app/update_check.h"

namespace halvora {
namespace {

namespace asio = boost::asio;

// Waits until the run is cancelled (Ctrl+C); the timer never expires on its own.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// The engine's coach layer runs its background work, if it has any, with the other services.
void _start_coach(Pipeline& p, const asio::any_io_executor& ex) { p.engine->coach().start(ex); }
asio::awaitable<void> _stop_coach(Pipeline& p) { co_await p.engine->coach().stop(); }

// The stop path shared by both run sequences: whatever ended the run, queued call-outs are still
// delivered before the program goes. Every step runs even when one before it failed; the first
// failure passes on at the end.
asio::awaitable<void> stop_pipeline(Pipeline& p) {
  std::exception_ptr first;
  if (p.update_check) co_await p.update_check->stop();
  // The coach stops before the push notifier, which a nudge in flight would still go through.
  try {
    co_await _stop_coach(p);
  } catch (...) {
    first = std::current_exception();
    get_logger("kestrin.ai")->error("the AI coach did not stop cleanly");
  }
  try {
    co_await p.push->stop();
  } catch (...) {
    if (!first) first = std::current_exception();
    get_logger("kestrin.push")->error("the push notifier did not stop cleanly");
  }
  try {
    co_await p.dispatcher->stop();
  } catch (...) {
    if (!first) first = std::current_exception();
    get_logger("kestrin.alerts")->error("the alert dispatcher did not stop cleanly");
  }
  if (p.ui_server) {
    try {
      co_await p.ui_server->stop();
    } catch (...) {
      if (!first) first = std::current_exception();
      get_logger("kestrin.ui")->error("the dashboard did not stop cleanly");
    }
  }
  if (first) std::rethrow_exception(first);
}

// Starts the dashboard; a port that cannot be bound ends the start with the trader's two lines.
void _start_ui(UIServer& ui, const asio::any_io_executor& ex, int port) {
  try {
    ui.start(ex);
  } catch (const boost::system::system_error& e) {
    throw StartFailure(fmt::format(
        "could not start the dashboard on port {}: {}\nIs Halvora already running? Quit it, or pass --ui-port <other>.",
        port, e.code().message()));
  }
}

// The data folder for the dashboard's history and first-run flag; without one both live in memory.
std::optional<std::filesystem::path> dashboard_data_dir() {
  try {
    return data_dir();
  } catch (const std::exception& e) {
    get_logger("kestrin.ui")->warn("no data folder for the dashboard ({}); its history stays in memory", e.what());
    return std::nullopt;
  }
}

// Runs `body`, then the stop path whatever happened; rethrows a failure (not an interrupt) after it.
template <typename Body>
asio::awaitable<void> run_with_stop_path(Pipeline& p, StopHooks* hooks, Body body) {
  // A second interrupt while the run stops drops the call-outs still waiting to be spoken.
  struct HurryWhileStopping {
    StopHooks* hooks;
    ~HurryWhileStopping() {
      if (hooks) hooks->hurry = nullptr;
    }
  } hurry_guard{hooks};
  if (hooks) {
    hooks->hurry = [&p] {
      p.push->cancel_sends();
      if (const auto dropped = p.dispatcher->drop_queued()) {
        get_logger("kestrin.alerts")->info("stopping now — {} queued call-out(s) left unspoken", dropped);
      }
    };
  }

  std::exception_ptr failure;
  try {
    co_await body();
  } catch (...) {
    failure = std::current_exception();
  }
  if (hooks) hooks->stopping = true;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool interrupted = state.cancelled() != asio::cancellation_type::none;
  // The stop path must be able to wait even though the run itself was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  co_await stop_pipeline(p);
  if (failure && !interrupted) std::rethrow_exception(failure);
}

}  // namespace

Pipeline::Pipeline() = default;
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline::~Pipeline() = default;

Pipeline build_pipeline(Config& cfg, bool mute, std::string_view mode, std::optional<int> ui_port) {
  Pipeline p;
  p.dispatcher = std::make_unique<AlertDispatcher>(cfg.alerts, mute);
  p.engine = std::make_unique<Engine>(cfg, std::make_shared<DeterministicCoach>());
  if (ui_port) {
    UiOptions options;
    options.port = *ui_port;
    options.data_dir = dashboard_data_dir();
    p.ui_server = std::make_unique<UIServer>(*p.engine, cfg, std::string(mode), std::move(options));
    p.ui_server->dispatcher = p.dispatcher.get();
    // Start at login is read once here; the toggle keeps it current from then on.
    p.ui_server->control.start_at_login = native_start_at_login(is_frozen());
    p.ui_server->autostart = p.ui_server->control.start_at_login && p.ui_server->control.start_at_login->is_enabled();
    p.ui = p.ui_server.get();
  }
  p.push = std::make_unique<PushNotifier>(cfg.alerts.push);
  p.dispatcher->push_notifier = p.push.get();
  if (p.ui_server) p.ui_server->control.push_enabled = [push = p.push.get()] { return push->enabled(); };
  // The hook: the dashboard's feed first, then the push targets (--mute silences neither).
  UIServer* ui = p.ui_server.get();
  PushNotifier* push = p.push->enabled() ? p.push.get() : nullptr;
  if (ui || push) {
    p.dispatcher->on_alert = [ui, push](const Alert& alert) {
      if (ui) ui->note_alert(alert);
      if (push) push->on_alert(alert);
    };
  }
  // The weekly limit reads earlier days from the history the dashboard keeps.
  if (p.ui_server) p.engine->history = &p.ui_server->history();
  if (const auto enabled = cfg.ai.find("enabled"); enabled != cfg.ai.end() && *enabled == true) {
    // build_client says why when there is no client; the engine then keeps the deterministic layer.
    if (auto client = build_client(cfg.anthropic_api_key)) {
      p.coach = std::make_shared<AICoach>(*p.engine, cfg, *p.dispatcher, std::move(client), cfg.ai);
      if (p.ui_server) p.coach->history = &p.ui_server->history();
      p.engine->set_coach(p.coach);
    }
  }
  p.router = std::make_unique<Router>(*p.engine, *p.dispatcher, p.ui);
  return p;
}

std::filesystem::path live_env_path(const Config& cfg) {
  // The token goes where the loader will look for it at the next start: beside the configuration.
  if (cfg.source_path && cfg.source_path->has_parent_path()) return cfg.source_path->parent_path() / ".env";
  if (cfg.source_path) return ".env";
  return env_path();
}

asio::awaitable<void> main_live(Config& cfg, bool mute, std::optional<int> ui_port, StopHooks* hooks) {
  Pipeline p = build_pipeline(cfg, mute, "live", ui_port);
  if (hooks && hooks->on_dashboard && p.ui_server) hooks->on_dashboard(*p.ui_server);
  const auto ex = co_await asio::this_coro::executor;
  p.dispatcher->start(ex);
  p.update_check = std::make_unique<UpdateCheck>(*p.dispatcher);
  p.update_check->start(ex);
  p.push->start(ex);
  _start_coach(p, ex);
  LiveConnection live(cfg, *p.router, live_env_path(cfg));
  if (p.ui_server) p.ui_server->controller = &live;
  co_await run_with_stop_path(p, hooks, [&]() -> asio::awaitable<void> {
    if (p.ui_server) _start_ui(*p.ui_server, co_await asio::this_coro::executor, *ui_port);
    co_await live.run();
  });
}

asio::awaitable<void> main_replay(Config& cfg, std::filesystem::path fixture, double speed, bool mute,
                                  std::optional<int> ui_port, bool loop, StopHooks* hooks) {
  Pipeline p = build_pipeline(cfg, mute, "replay", ui_port);
  if (hooks && hooks->on_dashboard && p.ui_server) hooks->on_dashboard(*p.ui_server);
  const auto ex = co_await asio::this_coro::executor;
  p.dispatcher->start(ex);
  p.push->start(ex);
  _start_coach(p, ex);
  co_await run_with_stop_path(p, hooks, [&]() -> asio::awaitable<void> {
    if (p.ui_server) _start_ui(*p.ui_server, co_await asio::this_coro::executor, *ui_port);
    co_await run_replay(*p.router, fixture, speed, loop);
    if (p.ui && !loop) {
      get_logger("kestrin.replay")
          ->info("replay done — dashboard still up at http://127.0.0.1:{} (Ctrl+C to exit)", *ui_port);
      co_await wait_forever();
    }
  });
}

}  // namespace halvora
