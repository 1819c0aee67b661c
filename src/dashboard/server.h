#pragma once
// The dashboard server: serves the page on 127.0.0.1, keeps every open page current over a
// WebSocket (the whole state on connect, once a second and after every change), takes a broker
// token from the page, and mirrors the state onto the menu-bar item. Networking lives behind the
// pimpl, so this header carries no Beast.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <date/date.h>
#include <nlohmann/json.hpp>

#include "alerts/alert.h"
#include "broker/ui_sink.h"
#include "config/clock.h"
#include "config/config.h"
#include "dashboard/control_api.h"
#include "dashboard/settings_api.h"
#include "dashboard/state.h"

namespace halvora {

class AlertDispatcher;
class Controller;
class Engine;
class SessionHistory;
struct OutgoingState;
struct StateSources;

/// Where the dashboard listens unless told otherwise.
inline constexpr std::string_view UI_HOST = "127.0.0.1";
inline constexpr int UI_PORT = 4741;
/// Seconds between the pushes of the tick.
inline constexpr double TICK_S = 1.0;
/// Seconds without a broker snapshot after which a connected feed counts as stale.
inline constexpr int WATCHDOG_STALE_S = 45;

/// The menu-bar item's kind ("replay", "connecting", "waiting", "critical", "warning", "calm") and label.
using MenubarState = std::pair<std::string, std::string>;
/// Hands a state to the menu-bar item; may throw (logged, never stops a push).
using MenubarSink = std::function<void(const std::string& kind, const std::string& label)>;

/// The menu-bar pair for a state message: see the table in the docs of `UIServer::push`.
MenubarState menubar_state(const ojson& state);
/// "+$1,240" / "−$1,050": sign (− below zero), dollar sign, whole dollars half to even, thousands commas.
std::string signed_money(double amount);

/// Knobs for the server beyond its collaborators.
struct UiOptions {
  std::string host{UI_HOST};
  int port = UI_PORT;  // 0 picks a free port (tests)
  /// The data folder: its "onboarded" flag is looked at on every push, and in live mode the history
  /// is kept in its "history.json". Without one the history stays in memory.
  std::optional<std::filesystem::path> data_dir;
  /// The page served at "/" with "__PRESETS__" still in it; the built-in page when unset.
  std::optional<std::string> page;
};

/// Lives on the event loop's thread: every member is called from it. Call stop() before destroying
/// it once start() succeeded (destroying it earlier only drops its connections); the engine and the
/// configuration must outlive it.
class UIServer final : public UiSink {
 public:
  /// mode is "live" or "replay". Nothing listens until start().
  UIServer(Engine& engine, Config& cfg, std::string mode, UiOptions options = {});
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;
  ~UIServer() override;

  /// Binds, starts accepting and starts the one-second tick; logs "dashboard at http://host:port".
  /// A bind failure throws boost::system::system_error and leaves nothing running.
  void start(boost::asio::any_io_executor ex);
  /// Stops the tick, closes every connection, waits until each of its tasks has ended and lets go of
  /// every socket and timer (the server may then outlive its loop).
  boost::asio::awaitable<void> stop();

  /// The port actually listened on (the chosen one when 0 was asked for); 0 before start().
  int port() const;
  /// Open WebSocket clients.
  std::size_t client_count() const;

  // ---- UiSink ----
  /// Moves the replay clock to the event's time, puts a fill on the tape, then pushes.
  void note_event(const Event& event) override;
  /// Remembers the wall-clock moment of the last broker snapshot.
  void note_sync() override;
  /// Rebuilds the state, mirrors it onto the menu bar and queues it for every client; never waits.
  void push() override;
  /// Empties the alert and fill rings.
  void reset() override;

  /// The dispatcher's hook: puts the alert at the front of the feed, then pushes.
  void note_alert(const Alert& alert);
  /// The whole state message as the page gets it (also records the day in the history).
  ojson snapshot();
  /// The server clock: wall clock in live mode, the last event's time in replay (wall clock before it).
  Instant now() const;

  /// One tick's work: the watchdog, the clean-session check, then a push. A failure is logged at
  /// debug and goes no further, so the tick never stops.
  void tick();
  /// Live mode with a controller only: raises one "not watching" alert per blind spell (not connected,
  /// or no snapshot for more than WATCHDOG_STALE_S on the wall clock) and re-arms once the feed is healthy.
  void check_watchdog();
  /// Live mode with a dispatcher and session windows only: once the trading day's last window has ended,
  /// settles that day once, with a "Clean session" call-out when it had trades and no rule broken.
  void check_clean_session();
  /// Raises the critical "NOT WATCHING" alert with the reason given ("lost the connection to
  /// Tradovate"); without a dispatcher it goes straight into the feed. Never throws.
  void dispatcher_fire_blind(std::string_view why);

  const FeedRing& alerts() const { return alerts_; }
  const FeedRing& fills() const { return fills_; }
  SessionHistory& history() { return *history_; }
  const std::string& mode() const { return mode_; }
  Engine& engine() { return engine_; }
  Config& config() { return cfg_; }
  const std::optional<std::filesystem::path>& data_dir() const { return options_.data_dir; }

  /// The live connection, absent in replay; set before start() in live mode.
  Controller* controller = nullptr;
  /// Set by the pipeline builder; may stay absent.
  AlertDispatcher* dispatcher = nullptr;
  /// The menu-bar item, when this build has one.
  MenubarSink menubar;
  /// Whether start at login is on, for the state message.
  bool autostart = false;
  /// What the control endpoints use of the desktop and the machine.
  ControlSeams control;
  /// Replaces the wall clock (tests).
  std::function<Instant()> wall_clock;
  /// Whether a name is one of the machine's voices, for the coach endpoint; set before start().
  VoiceCheck known_voice;

 private:
  struct Net;
  /// The state message's inputs; the connection texts are kept in the two strings given.
  // The connection's texts, held here for as long as the sources that point into them.
  struct ConnTexts {
    std::string state, detail, feed, feed_reason;
  };
  StateSources _sources(ConnTexts& conn) const;
  /// The state message as the text a client gets, with the connection state it shows.
  OutgoingState _state_text();
  void _update_menubar(const ojson& state);
  bool _onboarded() const;
  Instant _wall_now() const;

  Engine& engine_;
  Config& cfg_;
  std::string mode_;
  UiOptions options_;
  std::unique_ptr<SessionHistory> history_;
  FeedRing alerts_;
  FeedRing fills_;
  std::optional<Instant> sim_ts_;
  std::optional<Instant> last_sync_;
  std::optional<MenubarState> menubar_last_;
  bool watchdog_fired_ = false;                           // a blind spell has been announced
  std::optional<date::year_month_day> clean_announced_;  // the trading day already settled
  std::unique_ptr<Net> net_;
};

}  // namespace halvora
