#pragma once
// A secure WebSocket client for the broker's user-data stream. Beast and OpenSSL stay inside
// wss.cpp; callers see text frames and person-worded errors. TLS is set up as for the HTTPS client:
// chain and host name verified.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace halvora::net {

/// The server answered the upgrade with an HTTP status instead of switching protocols.
class UpgradeRefused : public std::runtime_error {
 public:
  UpgradeRefused(int status, const std::string& text) : std::runtime_error(text), status(status) {}
  int status;
};

/// One open WebSocket. One read and one write may be in flight at the same time, each from its own
/// coroutine; everything runs on the executor it was opened on.
class WssConnection {
 public:
  /// Connects to "wss://host[:port]/path", verifies the server and upgrades, all within `deadline`.
  /// Throws NetError (network, TLS, deadline), UpgradeRefused, or operation_aborted on cancellation.
  static boost::asio::awaitable<std::unique_ptr<WssConnection>> open(boost::asio::any_io_executor ex, std::string url,
                                                                     std::chrono::milliseconds deadline,
                                                                     std::string user_agent = "Halvora");
  WssConnection(const WssConnection&) = delete;
  WssConnection& operator=(const WssConnection&) = delete;
  ~WssConnection();

  /// The next text (or binary) message; nothing when the server closed the WebSocket. Throws NetError
  /// when the connection failed or was ended by close().
  boost::asio::awaitable<std::optional<std::string>> read();
  /// Sends one text message. Throws NetError on failure.
  boost::asio::awaitable<void> write(std::string text);
  /// Ends the connection at once: a read or write in flight fails. Safe to call twice.
  void close();
  /// "host:port" as the address named it, for log lines.
  const std::string& authority() const;

 private:
  struct Impl;
  explicit WssConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvora::net
