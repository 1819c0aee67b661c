#pragma once
// The live broker link over a whole trading day: waits for usable credentials, connects through a
// fresh REST client per attempt, feeds its snapshots into the router, and recovers from whatever the
// broker does. A refused token sends the trader back to the connect panel (never retried on its own:
// repeated bad logins can lock the login behind a captcha); any other failure is retried after a pause.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "live/tradovate.h"
#include "live/user_feed.h"
#include "config/config.h"
#include "dashboard/controller.h"
#include "net/https.h"

namespace halvora {

class Router;

/// The env file's name, as logs show it.
inline constexpr std::string_view ENV_FILE_NAME = ".env";

class LiveConnection final : public Controller {
 public:
  static constexpr double MIN_ATTEMPT_SPACING_S = 3.0;
  static constexpr double LOGIN_RETRY_S = 10.0;
  static constexpr double POLL_RETRY_S = 3.0;
  /// The REST poll's pace while the stream carries the data: a reconciliation for anything it missed.
  static constexpr double RECONCILE_INTERVAL_S = 60.0;
  /// The stream is retried after 1, 2, 4 … seconds, never more than this apart.
  static constexpr double STREAM_RETRY_MAX_S = 60.0;
  /// The open-risk reader's longest wait: how soon it sees a position opened without a fill, or a
  /// changed open_risk_seconds. Looking costs no request.
  static constexpr double OPEN_RISK_RECHECK_S = 1.0;

  /// No side effects. env_path is the env file the configuration loader reads. cfg, router and clock
  /// must outlive the connection.
  LiveConnection(Config& cfg, Router& router, std::filesystem::path env_path,
                 LiveClock& clock = system_live_clock(), net::ClientOptions client_options = {});

  // ---- Controller ----
  std::string status() const override { return status_; }
  std::string detail() const override { return detail_; }
  std::optional<std::string> submit_token(std::string_view token) override;
  std::string feed() const override;
  std::string feed_reason() const override { return streaming_ ? "" : stream_down_reason_; }

  /// Sign out: forgets the token (memory and env file) and stops the running poll.
  void log_out() override;
  /// Whether an attempt can start: a token, or API-key credentials while no token was ever pasted.
  bool has_creds() const;
  /// Endless; ends only by cancellation.
  boost::asio::awaitable<void> run();

  /// Poll interval of the REST feed (tests shorten it).
  double poll_interval = TradovateClient::POLL_INTERVAL_S;
  /// Poll interval while the stream is up.
  double reconcile_interval = RECONCILE_INTERVAL_S;
  /// Heartbeat, silence and opening deadline of the stream (tests shorten them).
  UserFeed::Timing stream_timing;
  /// Whether the stream carries the data right now.
  bool streaming() const { return streaming_; }

  void _persist_token(const std::string& token);
  void _forget_token();
  void _reject(const std::string& detail);

 private:
  void _set(std::string status, std::string detail);
  void _push();
  boost::asio::awaitable<void> _wait_new_token();
  /// One attempt, from the new client to leaving it. Returns the seconds to wait before the next.
  boost::asio::awaitable<double> _attempt();
  boost::asio::awaitable<void> _wait_logout();
  /// Ends an attempt that a sign-out cut short; the seconds to wait before the next.
  double _signed_out();
  /// The stream beside the poll, retried with back-off; endless. Only a refusal ends it (AuthError).
  boost::asio::awaitable<void> _stream_loop(TradovateClient& client);
  boost::asio::awaitable<void> _stream_snapshot(TradovateClient& client, nlohmann::json snapshot);
  boost::asio::awaitable<void> _stream_message(TradovateClient& client, nlohmann::json message);
  void _stream_down(const std::string& reason, double retry_in);
  /// The poll's wait between snapshots; a drop of the stream ends it early.
  boost::asio::awaitable<void> _poll_wait(double seconds);
  /// Beside the poll: while an account has a position open, reads its cash-balance snapshot every
  /// open_risk_seconds and once after each of its fills, into the router. Endless; only a refusal
  /// (AuthError) ends it: throttles back it off, other failures are logged.
  boost::asio::awaitable<void> _open_risk_loop(TradovateClient& client);
  /// One account's snapshot into the router. Returns the broker's wait when it throttled the read.
  boost::asio::awaitable<std::optional<double>> _read_open_risk(TradovateClient& client, long long account_id);
  /// The reader's wait; a fill ends it early.
  boost::asio::awaitable<void> _open_risk_wait(double seconds);
  /// The router's fill hook: the account's open P&L is read at once.
  void _note_fill(long long account_id);

  Config& cfg_;
  Router& router_;
  std::filesystem::path env_path_;
  LiveClock& clock_;
  net::ClientOptions client_options_;

  std::string status_ = "waiting_token";
  std::string detail_;
  bool new_token_ = false;
  std::optional<boost::asio::steady_timer> new_token_timer_;
  std::optional<double> last_attempt_;
  long long token_seq_ = 0;
  long long tried_seq_ = -1;
  bool attempt_running_ = false;  // a client is logging in or polling
  std::optional<boost::asio::steady_timer> logout_timer_;
  bool logout_requested_ = false;
  bool token_mode_;
  bool need_token_ = false;
  bool streaming_ = false;
  double stream_up_since_ = 0;  // monotonic seconds
  std::string stream_down_reason_;
  bool poll_soon_ = false;  // the stream dropped: the poll's current wait ends now
  std::optional<boost::asio::steady_timer> poll_wake_timer_;
  std::set<long long> fill_reads_;  // accounts with a fill since the reader last looked
  bool risk_soon_ = false;          // a fill came: the reader's current wait ends now
  std::optional<boost::asio::steady_timer> risk_wake_timer_;
  std::set<long long> risk_failing_;  // accounts whose last open P&L read failed (warned once per spell)
};

}  // namespace halvora
