#pragma once
// The live broker link over a whole trading day: waits for usable credentials, connects through a
// fresh REST client per attempt, feeds its snapshots into the router, and recovers from whatever the
// broker does. A refused token sends the trader back to the connect panel (never retried on its own:
// repeated bad logins can lock the login behind a captcha); any other failure is retried after a pause.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "live/tradovate.h"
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

  /// No side effects. env_path is the env file the configuration loader reads. cfg, router and clock
  /// must outlive the connection.
  LiveConnection(Config& cfg, Router& router, std::filesystem::path env_path,
                 LiveClock& clock = system_live_clock(), net::ClientOptions client_options = {});

  // ---- Controller ----
  std::string status() const override { return status_; }
  std::string detail() const override { return detail_; }
  std::optional<std::string> submit_token(std::string_view token) override;

  /// Sign out: forgets the token (memory and env file) and stops the running poll.
  void log_out() override;
  /// Whether an attempt can start: a token, or API-key credentials while no token was ever pasted.
  bool has_creds() const;
  /// Endless; ends only by cancellation.
  boost::asio::awaitable<void> run();

  /// Poll interval of the REST feed (tests shorten it).
  double poll_interval = TradovateClient::POLL_INTERVAL_S;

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
};

}  // namespace halvora
