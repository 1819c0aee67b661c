#pragma once
// A real HTTP and WebSocket client for the dashboard server tests, running on the test's own loop
// beside the server. Beast stays in server_test_client.cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace halvora::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  /// The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(const std::string& name) const;
};

/// "127.0.0.1:<port>": the Host every request sends unless the test gives its own.
std::string own_host(int port);

/// One request on a fresh connection. `headers` are added after Host (give a "Host" to replace it).
boost::asio::awaitable<Reply> http_request(int port, std::string method, std::string target, Headers headers = {},
                                           std::string body = {});

/// Several requests over one kept-alive connection, answered in order.
boost::asio::awaitable<std::vector<Reply>> http_requests_on_one_connection(
    int port, std::vector<std::pair<std::string, std::string>> method_and_target);

/// One WebSocket client of the dashboard.
class WsClient {
 public:
  ~WsClient();
  /// Connects and upgrades on /ws; throws when the server refuses (the text then names the status).
  static boost::asio::awaitable<std::unique_ptr<WsClient>> connect(int port, Headers headers = {});
  /// The next text frame.
  boost::asio::awaitable<std::string> read();
  /// Reads frames until one satisfies `wanted`, at most `limit` frames; nothing when none did or the
  /// connection ended.
  boost::asio::awaitable<std::optional<std::string>> read_until(const std::function<bool(const std::string&)>& wanted,
                                                                int limit = 20);
  /// True once the server has closed the connection (reads one frame to find out).
  boost::asio::awaitable<bool> closed_by_server();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Upgrades on /ws and then never reads again: a page that has hung. The socket's receive buffer is made
/// small so the server's sends to it back up quickly.
class StuckClient {
 public:
  ~StuckClient();
  static boost::asio::awaitable<std::unique_ptr<StuckClient>> connect(int port);

 private:
  struct Impl;
  explicit StuckClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Runs a test body on a fresh loop until it ends; fails the test (and returns false) when the body
/// does not end within the safety bound, which only ever stops a hang.
bool run_on_loop(const std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>& body,
                 std::chrono::seconds bound = std::chrono::seconds(120));

/// Lets the loop run its ready handlers `rounds` times (a yield, not a wait for time).
boost::asio::awaitable<void> settle(int rounds = 50);

}  // namespace halvora::testing
