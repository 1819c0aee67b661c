#pragma once
// The broker's streaming user feed: one secure WebSocket that pushes every fill, position, order and
// cash change the moment it happens. The broker's framing is "o" (open), "h" (heartbeat), "a[...]"
// (messages) and "c[code,"reason"]" (close); requests go out as "endpoint\nid\nquery\nbody".

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

namespace halvora {

namespace net {
class WssConnection;
}

/// One frame of the broker's stream framing.
struct FeedFrame {
  enum class Kind { open, heartbeat, messages, close, unknown };
  Kind kind = Kind::unknown;
  nlohmann::json messages = nlohmann::json::array();  // for "a": the messages, in order
  long long close_code = 0;                            // for "c"
  std::string close_reason;                            // for "c"
};

/// Reads one frame; anything that is not the broker's framing is `unknown`, never an error.
FeedFrame read_feed_frame(std::string_view text);

/// "endpoint\nid\nquery\nbody".
std::string feed_request(std::string_view endpoint, long long id, std::string_view query, std::string_view body);

/// The stream's first reply (the broker's sync message) as the day's snapshot, cut to its trading day
/// like a REST snapshot, with the accounts' auto-liquidation settings and margin snapshots
/// ("userAccountAutoLiqs", "marginSnapshots"). Throws std::runtime_error when it is not an object.
nlohmann::json sync_snapshot(const nlohmann::json& sync);

/// The stream's pace: our heartbeat, the silence that counts as a dead stream, the opening deadline.
struct StreamTiming {
  double heartbeat_s = 2.5;
  /// A stream that brings no frame for this long is dead.
  double silence_s = 10;
  double open_deadline_s = 15;
};

class UserFeed {
 public:

  using Timing = StreamTiming;

  struct Sinks {
    /// The first reply as the day's snapshot (sync_snapshot); the stream counts as up once it is applied.
    std::function<boost::asio::awaitable<void>(nlohmann::json)> snapshot;
    /// Every later pushed message, in the order it came ({"e":"props",...} and friends).
    std::function<boost::asio::awaitable<void>(nlohmann::json)> message;
    /// Any frame after the snapshot, heartbeats included: the stream is alive.
    std::function<void()> alive;
  };

  explicit UserFeed(std::string url, Timing timing = {});
  UserFeed(const UserFeed&) = delete;
  UserFeed& operator=(const UserFeed&) = delete;
  ~UserFeed();

  /// One stream: open, authorize, subscribe to the user's data, then every push until the stream ends.
  /// Returns why it ended (a close frame, the broker's shutdown, the connection closing, silence).
  /// Throws AuthError when the broker refuses the token, RateLimited on 429 or a throttle ticket,
  /// NetError or std::runtime_error for other failures; cancellation passes on.
  boost::asio::awaitable<std::string> run(std::string token, long long user_id, Sinks sinks);

  /// Sends a renewed token on the open stream; ignored when none is open.
  void reauthorize(const std::string& token);
  /// Whether the first reply has been applied.
  bool synced() const { return synced_; }

 private:
  using Clock = std::chrono::steady_clock;
  boost::asio::awaitable<std::string> _read_loop();
  boost::asio::awaitable<std::string> _write_loop();
  /// An answer to one of our requests; returns a reason when it ends the stream.
  boost::asio::awaitable<std::optional<std::string>> _answer(const nlohmann::json& reply);
  void _send(std::string text);

  std::string url_;
  Timing timing_;
  std::unique_ptr<net::WssConnection> conn_;
  std::optional<boost::asio::steady_timer> wake_;
  std::deque<std::string> outbox_;
  std::deque<nlohmann::json> held_;  // pushes that came before the first reply
  Sinks sinks_;
  std::string token_;
  long long user_id_ = 0;
  long long next_id_ = 0;
  long long authorize_id_ = -1;
  long long sync_id_ = -1;
  bool opened_ = false;
  bool synced_ = false;
  Clock::time_point last_frame_;
  Clock::time_point next_heartbeat_;
};

}  // namespace halvora
