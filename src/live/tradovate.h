#pragma once
// The broker REST client for one live connection attempt: logs in (API key or a captured session
// token), keeps the token fresh, and polls the day's accounts, positions, cash balances, fills and
// orders into snapshots for the router. Apart from the login it only reads.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/clock.h"
#include "config/config.h"
#include "net/https.h"

namespace halvora {

/// The broker refused the credentials or the token (or a login never got past its throttle); the
/// text is for the trader.
class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The broker answered 429. retry_after: seconds from "Retry-After", 0 when absent or unreadable.
class RateLimited : public std::runtime_error {
 public:
  explicit RateLimited(double retry_after_s);
  double retry_after;
};

/// Time as the live link sees it. Tests replace it so that waits of minutes pass in milliseconds.
class LiveClock {
 public:
  virtual ~LiveClock() = default;
  /// Seconds on a clock that never jumps.
  virtual double monotonic() const = 0;
  virtual Instant utc_now() const = 0;
  /// Waits that many seconds; cancellable like any other wait.
  virtual boost::asio::awaitable<void> sleep(double seconds) = 0;
};

/// The real clocks.
LiveClock& system_live_clock();

class TradovateClient {
 public:
  static constexpr double RENEW_MARGIN_S = 600;
  static constexpr double ACCOUNTS_TTL_S = 900;
  static constexpr double POLL_INTERVAL_S = 8.0;
  static constexpr double BACKOFF_CAP_S = 120;
  static constexpr double RENEW_RETRY_S = 60;
  /// The longest single wait before a renewal; the wall clock is read again after each.
  static constexpr double RENEW_WAIT_SLICE_S = 60;
  static constexpr int LOGIN_ATTEMPTS = 3;

  using SnapshotSink = std::function<void(const nlohmann::json&)>;

  /// No network traffic until enter(). cfg and clock must outlive the client.
  explicit TradovateClient(Config& cfg, LiveClock& clock = system_live_clock(), net::ClientOptions options = {});
  TradovateClient(const TradovateClient&) = delete;
  TradovateClient& operator=(const TradovateClient&) = delete;
  ~TradovateClient();

  /// Opens the HTTPS session on the calling coroutine's executor.
  boost::asio::awaitable<void> enter();
  /// Closes the session.
  void leave();

  /// Token mode when creds hold a token, else the API-key login. Throws AuthError on a refusal; any
  /// other failure (network, broker error 5xx) is an ordinary error worth retrying.
  boost::asio::awaitable<void> authenticate();
  /// Renews the token RENEW_MARGIN_S before it expires; endless, failures retried every minute.
  boost::asio::awaitable<void> renew_token_loop();
  /// The live feed: a snapshot every interval, backing off on 429; ends only by an error.
  boost::asio::awaitable<void> poll_rest(SnapshotSink on_snapshot, double interval = POLL_INTERVAL_S);
  /// The same with an interval read before every wait, and a wait that may end early (the stream's
  /// reconciliation poll speeds up the moment the stream drops).
  boost::asio::awaitable<void> poll_rest(SnapshotSink on_snapshot, std::function<double()> interval,
                                         std::function<boost::asio::awaitable<void>(double)> wait);

  /// The account's cash-balance snapshot (openPnL, netLiq, realizedPnL …) as the broker answers it. A
  /// throttle ticket is waited out and the read sent again with it, up to LOGIN_ATTEMPTS times; a ticket
  /// that wants a captcha, or one still there after that, throws RateLimited (its p-time). Throws
  /// AuthError on 401, RateLimited on 429, and std::runtime_error for any other failed read (a status,
  /// an answer that is no JSON object, a non-empty errorText).
  boost::asio::awaitable<nlohmann::json> cash_balance_snapshot(long long account_id);

  /// The contract's name, asked of the broker once per id (the id itself when the broker has none).
  boost::asio::awaitable<std::string> contract_name(long long id);
  bool knows_contract(long long id) const;
  /// Takes the names a list of broker contracts carries (the stream's first reply has them).
  void learn_contracts(const nlohmann::json& contracts);
  /// Every contract named so far, as a snapshot's "contracts" list.
  nlohmann::json contracts_list() const;
  /// Names every contract the snapshot's positions and fills trade (asking the broker for the ones not
  /// yet known) and sets its "contracts" list to every contract named so far.
  boost::asio::awaitable<void> name_contracts(nlohmann::json& snapshot);

  /// Told every renewed token (the stream re-authorizes with it).
  std::function<void(const std::string&)> on_token_renewed;

  /// One authenticated GET of rest_base + path, parsed.
  boost::asio::awaitable<nlohmann::json> _get(std::string path);
  /// An answer body as a JSON object ({} when blank, {"_raw": v} for a non-object); AuthError when not JSON.
  static nlohmann::json _read_json(const net::Response& answer);
  boost::asio::awaitable<void> _bootstrap_from_token(std::string token);
  boost::asio::awaitable<nlohmann::json> _fetch_snapshot();
  /// Absent or empty text gives nothing; "Z" counts as UTC.
  static std::optional<Instant> _parse_iso(const nlohmann::json& value);

  std::optional<std::string> access_token;
  std::optional<Instant> expiration;
  std::optional<long long> user_id;

 private:
  boost::asio::awaitable<net::Response> _send(net::Request request);
  /// The GETs at the same time; the first failure fails them all.
  boost::asio::awaitable<std::vector<nlohmann::json>> _get_all(std::vector<std::string> paths);

  Config& cfg_;
  LiveClock& clock_;
  net::ClientOptions options_;
  std::unique_ptr<net::HttpsClient> session_;
  std::map<long long, std::string> contract_names_;
  /// Reads the accounts' auto-liquidation settings into auto_liqs_; a failure other than a refusal or
  /// a throttle keeps the last list (warned about once per spell) and is tried again at the next poll.
  boost::asio::awaitable<void> _read_auto_liqs();

  std::optional<nlohmann::json> accounts_cache_;
  std::optional<nlohmann::json> auto_liqs_;  // the broker's list as last read
  bool auto_liqs_due_ = true;                // read again at the next poll (the accounts were re-read)
  bool auto_liqs_failing_ = false;
  std::string creds_token_;  // the token this client last saw in (or put into) the configuration
  double accounts_fetched_at_ = 0.0;
};

}  // namespace halvora
