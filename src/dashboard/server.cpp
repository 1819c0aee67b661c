#include "dashboard/server.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/presets.h"
#include "dashboard/controller.h"
#include "dashboard/http_guard.h"
#include "dashboard/http_listener.h"
#include "dashboard/http_token.h"
#include "dashboard/http_types.h"
#include "dashboard/state.h"
#include "engine/engine.h"
#include "engine/history.h"
#include "page/page.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view PRESETS_MARKER = "__PRESETS__";

// Every occurrence of the marker replaced by the presets table.
std::string page_with_presets(std::string_view page) {
  const std::string payload = as_payload().dump();
  std::string out;
  out.reserve(page.size() + payload.size());
  for (std::size_t pos = 0;;) {
    const std::size_t hit = page.find(PRESETS_MARKER, pos);
    out.append(page.substr(pos, hit - pos));
    if (hit == std::string_view::npos) break;
    out.append(payload);
    pos = hit + PRESETS_MARKER.size();
  }
  return out;
}

asio::awaitable<HttpResponse> ready(HttpResponse response) { co_return response; }

// Strict UTF-8 would let one odd account name from the broker stop every push; replace instead.
std::string dump_state(const ojson& state) { return state.dump(-1, ' ', false, ojson::error_handler_t::replace); }

bool is_not_connected(std::string_view kind) { return kind == "connecting" || kind == "waiting"; }

}  // namespace

std::string signed_money(double amount) {
  // Whole dollars, half to even, with a comma between thousands.
  std::string digits = fmt::format("{:.0f}", std::nearbyint(std::fabs(amount)));
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
  return (amount < 0 ? "\u2212$" : "+$") + digits;
}

MenubarState menubar_state(const ojson& state) {
  if (state.value("mode", "") == "replay") return {"replay", ""};
  const std::string conn = state.at("conn").value("state", "");
  if (conn == "connecting") return {"connecting", ""};
  if (conn != "connected") return {"waiting", ""};
  const ojson& agg = state.at("agg");
  const double loss_pct = agg.value("loss_pct", 0.0);
  const std::string kind = loss_pct >= 90 ? "critical" : loss_pct >= 70 ? "warning" : "calm";
  return {kind, signed_money(agg.value("pnl", 0.0))};
}

// The tick's own state: shared with its task, so that a server destroyed without stop() is never
// touched by a tick that wakes up afterwards.
struct TickState {
  explicit TickState(asio::any_io_executor ex) : timer(ex), stopped(ex) {}
  asio::steady_timer timer;
  asio::steady_timer stopped;  // stop() waits here until the tick has ended
  bool running = false;
  bool stopping = false;
};

// The network side and the tick; exists from start() on.
struct UIServer::Net {
  explicit Net(asio::any_io_executor ex) : tick(std::make_shared<TickState>(ex)) {}
  RouteTable routes;
  std::string page;
  std::unique_ptr<HttpListener> listener;
  std::shared_ptr<TickState> tick;
  bool stopping = false;
  int port = 0;  // kept once the listener has gone
};

namespace {

// Every TICK_S: push, whatever happened. A failure is logged and the loop goes on.
asio::awaitable<void> run_tick(std::shared_ptr<TickState> tick, UIServer* server) {
  const auto every =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(TICK_S));
  while (!tick->stopping) {
    tick->timer.expires_after(every);
    co_await tick->timer.async_wait(use_tuple);
    if (tick->stopping) co_return;
    try {
      server->push();
    } catch (const std::exception& e) {
      get_logger("kestrin.ui")->debug("ui tick push failed\n{}", e.what());
    }
  }
}

}  // namespace

UIServer::UIServer(Engine& engine, Config& cfg, std::string mode, UiOptions options)
    : engine_(engine), cfg_(cfg), mode_(std::move(mode)), options_(std::move(options)) {
  std::optional<std::filesystem::path> history_file;
  if (mode_ == "live" && options_.data_dir) history_file = *options_.data_dir / "history.json";
  history_ = std::make_unique<SessionHistory>(history_file);
}

UIServer::~UIServer() {
  if (net_ && net_->tick) {
    // Not stopped: the tick must not wake into a server that is gone.
    net_->tick->stopping = true;
    net_->tick->timer.cancel();
  }
}

void UIServer::start(asio::any_io_executor ex) {
  if (net_) throw std::logic_error("the dashboard server is already started");
  auto net = std::make_unique<Net>(ex);
  net->page = page_with_presets(options_.page ? std::string_view(*options_.page) : dashboard_page());

  net->routes.add("GET", "/", [this](const HttpRequest&) {
    return ready(HttpResponse{200, "text/html; charset=utf-8", {}, net_->page});
  });
  net->routes.add("GET", std::string(WS_PATH), [](const HttpRequest&) {
    return ready(HttpResponse::text(400, "expected a WebSocket upgrade\n"));
  });
  net->routes.add("POST", std::string(TOKEN_PATH),
                  [this](const HttpRequest& request) { return ready(api_token(request, port(), controller)); });
  net->routes.add("OPTIONS", std::string(TOKEN_PATH),
                  [](const HttpRequest& request) { return ready(api_token_options(request)); });

  // Binding may throw; nothing has been started before it.
  net->listener =
      std::make_unique<HttpListener>(ex, options_.host, options_.port, net->routes, [this] { return _state_text(); });
  net_ = std::move(net);
  net_->tick->running = true;
  asio::co_spawn(ex, run_tick(net_->tick, this), [tick = net_->tick](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        get_logger("kestrin.ui")->warn("the dashboard tick ended: {}", e.what());
      }
    }
    tick->running = false;
    tick->stopped.cancel();
  });
  get_logger("kestrin.ui")->info("dashboard at http://{}:{}", options_.host, net_->listener->port());
}

asio::awaitable<void> UIServer::stop() {
  if (!net_ || net_->stopping) co_return;
  net_->stopping = true;
  std::shared_ptr<TickState> tick = net_->tick;
  tick->stopping = true;
  tick->timer.cancel();
  co_await net_->listener->stop();
  while (tick->running) {
    tick->stopped.expires_at(asio::steady_timer::time_point::max());
    co_await tick->stopped.async_wait(use_tuple);
  }
  // No socket or timer outlives stop(), so the server may outlive its loop.
  net_->port = net_->listener->port();
  net_->listener.reset();
  net_->tick.reset();
}

int UIServer::port() const {
  if (!net_) return 0;
  return net_->listener ? net_->listener->port() : net_->port;
}

std::size_t UIServer::client_count() const { return net_ && net_->listener ? net_->listener->client_count() : 0; }

Instant UIServer::_wall_now() const {
  if (wall_clock) return wall_clock();
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Instant UIServer::now() const { return server_now(mode_, sim_ts_, _wall_now()); }

bool UIServer::_onboarded() const {
  if (!options_.data_dir) return false;
  std::error_code ec;
  return std::filesystem::exists(*options_.data_dir / "onboarded", ec);
}

StateSources UIServer::_sources(std::string& conn_state, std::string& conn_detail) const {
  conn_state = "replay";
  conn_detail.clear();
  if (mode_ != "replay") {
    conn_state = controller ? controller->status() : "waiting_token";
    conn_detail = controller ? controller->detail() : "";
  }
  return StateSources{.engine = engine_,
                      .cfg = cfg_,
                      .mode = mode_,
                      .dispatcher = dispatcher,
                      .alerts = alerts_,
                      .fills = fills_,
                      .sim_ts = sim_ts_,
                      .last_sync = last_sync_,
                      .wall_now = _wall_now(),
                      .conn_state = conn_state,
                      .conn_detail = conn_detail,
                      .autostart = autostart,
                      .onboarded = _onboarded(),
                      .history = history_.get()};
}

ojson UIServer::snapshot() {
  std::string conn_state, conn_detail;
  return halvora::snapshot(_sources(conn_state, conn_detail));
}

std::shared_ptr<const std::string> UIServer::_state_text() {
  std::string conn_state, conn_detail;
  try {
    return std::make_shared<const std::string>(snapshot_text(_sources(conn_state, conn_detail)));
  } catch (const nlohmann::json::type_error&) {
    // Text that is not UTF-8 (an odd name from a settings file) must not stop every push.
    return std::make_shared<const std::string>(dump_state(snapshot()));
  }
}

void UIServer::push() {
  const bool to_clients = client_count() > 0;
  if (!menubar && to_clients) {
    // Building the message also records the day; the text form skips copying the rings.
    net_->listener->broadcast(_state_text());
    return;
  }
  const ojson state = snapshot();
  _update_menubar(state);
  // Serialized once; every client shares the same text.
  if (to_clients) net_->listener->broadcast(std::make_shared<const std::string>(dump_state(state)));
}

void UIServer::_update_menubar(const ojson& state) {
  if (!menubar) return;
  MenubarState pair = menubar_state(state);
  // While not connected the pair goes out on every push, and the first connected one after it always does.
  if (is_not_connected(pair.first)) menubar_last_.reset();
  if (menubar_last_ == pair) return;
  try {
    menubar(pair.first, pair.second);
    menubar_last_ = std::move(pair);
  } catch (const std::exception& e) {
    get_logger("kestrin.ui")->debug("menubar update failed\n{}", e.what());
  }
}

void UIServer::note_event(const Event& event) {
  if (auto ts = event_ts(event)) sim_ts_ = *ts;
  if (const auto* fill = std::get_if<Fill>(&event)) {
    fills_.push_front(fill_entry(*fill, engine_));
    if (fills_.size() > FILL_RING_SIZE) fills_.pop_back();
  }
  push();
}

void UIServer::note_sync() { last_sync_ = _wall_now(); }

void UIServer::note_alert(const Alert& alert) {
  alerts_.push_front(alert_entry(alert, now()));
  if (alerts_.size() > ALERT_RING_SIZE) alerts_.pop_back();
  push();
}

void UIServer::reset() {
  alerts_.clear();
  fills_.clear();
}

}  // namespace halvora
