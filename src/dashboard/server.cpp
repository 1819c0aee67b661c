#include "dashboard/server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "alerts/dispatcher.h"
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

// The connection a state shows, as the listener compares it: state and detail.
std::string conn_key(std::string_view state, std::string_view detail) {
  std::string key(state);
  key += '\n';
  key += detail;
  return key;
}

bool is_not_connected(std::string_view kind) { return kind == "connecting" || kind == "waiting"; }

using std::chrono::days;
using std::chrono::floor;

std::string iso_day(date::year_month_day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// Whether the trading day's trading is over at `now`. Every window is judged on its own clock (else the
// configured zone): it is done once that clock has reached a later calendar day, or, on the day itself,
// once the window has ended; a window that does not open on the day's weekday waits for nothing. On top,
// at least one window must be done for a real reason, so a day no window opens on (a weekend trade)
// settles only when the calendar moves on. Being outside every window before the first one opens or
// between two windows is therefore never mistaken for the end of the day.
bool trading_day_over(const std::vector<SessionWindow>& windows, const TimeZone& default_tz,
                      date::year_month_day day, Instant now) {
  const long long day_number = date::sys_days{day}.time_since_epoch().count();
  const int weekday = static_cast<int>(date::weekday{date::sys_days{day}}.iso_encoding()) - 1;  // Monday 0
  bool any_done = false;
  for (const SessionWindow& w : windows) {
    const auto local = (w.tz ? *w.tz : default_tz).to_local(now);
    const auto local_day = floor<days>(local);
    const long long local_number = local_day.time_since_epoch().count();
    if (local_number > day_number) {
      any_done = true;
      continue;
    }
    if (local_number < day_number) return false;  // that clock has not reached the trading day yet
    const auto start = std::chrono::hours{w.start.hour} + std::chrono::minutes{w.start.minute};
    const auto end = std::chrono::hours{w.end.hour} + std::chrono::minutes{w.end.minute};
    const bool opens_today = w.days.contains(weekday) && start < end;
    if (!opens_today) continue;
    if (local - local_day < end) return false;
    any_done = true;
  }
  return any_done;
}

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

// Every TICK_S: the checks and a push, whatever happened.
asio::awaitable<void> run_tick(std::shared_ptr<TickState> tick, UIServer* server) {
  const auto every =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(TICK_S));
  while (!tick->stopping) {
    tick->timer.expires_after(every);
    co_await tick->timer.async_wait(use_tuple);
    if (tick->stopping) co_return;
    server->tick();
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
  add_control_routes(net->routes, *this);
  // A chosen voice must be one the voice endpoints list.
  if (!known_voice) known_voice = voice_name_check(control);
  add_settings_routes(net->routes,
                      std::make_shared<SettingsContext>(SettingsContext{cfg_, engine_, [this] { push(); }, known_voice}));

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

StateSources UIServer::_sources(ConnTexts& conn) const {
  conn.state = "replay";
  if (mode_ != "replay") {
    conn.state = controller ? controller->status() : "waiting_token";
    conn.detail = controller ? controller->detail() : "";
    if (controller && conn.state == "connected") {
      conn.feed = controller->feed();
      conn.feed_reason = controller->feed_reason();
    }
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
                      .conn_state = conn.state,
                      .conn_detail = conn.detail,
                      .conn_feed = conn.feed,
                      .conn_feed_reason = conn.feed_reason,
                      .autostart = autostart,
                      .onboarded = _onboarded(),
                      .history = history_.get()};
}

ojson UIServer::snapshot() {
  ConnTexts conn;
  return halvora::snapshot(_sources(conn));
}

OutgoingState UIServer::_state_text() {
  ConnTexts conn;
  const StateSources sources = _sources(conn);
  std::string text;
  try {
    text = snapshot_text(sources);
  } catch (const nlohmann::json::type_error&) {
    // Text that is not UTF-8 (an odd name from a settings file) must not stop every push.
    text = dump_state(halvora::snapshot(sources));
  }
  return {std::make_shared<const std::string>(std::move(text)), conn_key(conn.state, conn.detail)};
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
  if (!to_clients) return;
  // Serialized once; every client shares the same text.
  const ojson& conn = state.at("conn");
  net_->listener->broadcast(
      {std::make_shared<const std::string>(dump_state(state)),
       conn_key(conn.value("state", std::string()), conn.value("detail", std::string()))});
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

void UIServer::tick() {
  try {
    check_watchdog();
    check_clean_session();
    push();
  } catch (const std::exception& e) {
    get_logger("kestrin.ui")->debug("ui tick push failed\n{}", e.what());
  }
}

void UIServer::check_watchdog() {
  if (mode_ != "live" || controller == nullptr) return;
  std::optional<std::string> why;
  if (controller->status() != "connected") {
    why = "lost the connection to Tradovate";
  } else if (last_sync_) {
    // Before the first snapshot only the status counts: a fresh connection is still loading.
    const auto quiet = _wall_now() - *last_sync_;
    if (quiet > std::chrono::seconds{WATCHDOG_STALE_S}) {
      why = fmt::format("had no data for {}s", std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
    }
  }
  if (why && !watchdog_fired_) {
    // One call-out per blind spell, however long it lasts.
    watchdog_fired_ = true;
    dispatcher_fire_blind(*why);
  } else if (!why && watchdog_fired_) {
    watchdog_fired_ = false;
    get_logger("kestrin.ui")->info("watchdog: feed healthy again — watching resumed");
  }
}

void UIServer::dispatcher_fire_blind(std::string_view why) {
  try {
    const Alert alert{
        "watchdog:blind", "critical", "NOT WATCHING",
        "Heads up. I've stopped watching your account. You are trading unmonitored.",
        fmt::format("I've {} — I am NOT watching your account right now. Your rules are not being enforced. "
                    "Reconnect before you trade.",
                    why),
        ""};
    if (dispatcher != nullptr) {
      dispatcher->fire(alert);
    } else {
      note_alert(alert);
    }
  } catch (const std::exception& e) {
    // The watchdog must outlive a failing hook: the next blind spell still gets its say.
    get_logger("kestrin.ui")->warn("could not fire watchdog alert\n{}", e.what());
  }
}

void UIServer::check_clean_session() {
  if (mode_ != "live" || dispatcher == nullptr || cfg_.session_windows.empty()) return;
  const Instant t = now();
  for (const SessionWindow& w : cfg_.session_windows) {
    if (w.contains(t, cfg_.tz)) return;
  }
  std::optional<date::year_month_day> day;
  for (const SessionState& s : engine_.states) {
    if (s.day && (!day || *s.day > *day)) day = s.day;
  }
  if (!day || clean_announced_ == day) return;
  if (!trading_day_over(cfg_.session_windows, cfg_.tz, *day, t)) return;
  // Settled before anything is fired, so a failing hook cannot make the call-out repeat every second.
  clean_announced_ = day;

  long long trades = 0;
  long long breaks = 0;
  double pnl = 0;
  for (const SessionState& s : engine_.states) {
    trades += s.trades_today;
    breaks += static_cast<long long>(s.broken_rule_keys.size());
    pnl += s.realized_pnl;
  }
  const std::string date_text = iso_day(*day);
  // A restart mid-day seeds the counters without the breaks; the history still remembers them.
  for (const DayRecord& rec : history_->days()) {
    if (rec.date == date_text) breaks = std::max(breaks, rec.rule_breaks);
  }
  if (trades == 0 || breaks > 0) return;
  dispatcher->fire(Alert{
      "clean:" + date_text, "calm", "Clean session",
      fmt::format("{} trades, zero flags. You traded your own rules today.", trades),
      fmt::format("{} trades, zero flags, {}. You stopped where you said you would. That's the whole job.", trades,
                  signed_money(pnl)),
      ""});
}

void UIServer::reset() {
  alerts_.clear();
  fills_.clear();
}

}  // namespace halvora
