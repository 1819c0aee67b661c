#pragma once
// The dashboard's network side: accepts loopback connections, serves the route table over HTTP/1.1
// and keeps the WebSocket clients. Beast stays inside http_listener.cpp.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace halvora {

class RouteTable;

/// Seconds a request may take to arrive, and a reply to leave, before the connection is dropped.
inline constexpr int HTTP_DEADLINE_S = 30;
/// Every WebSocket client is pinged this often; one that has not answered by the next ping is dropped.
inline constexpr int WS_PING_EVERY_S = 20;

/// The state text a new WebSocket client gets at once.
using StateText = std::function<std::shared_ptr<const std::string>()>;

/// Lives on the event loop's thread. Call stop() before destroying it; otherwise connections still open
/// end only with the loop.
class HttpListener {
 public:
  /// Binds host:port (0 picks a free port) and starts accepting. The routes must outlive the listener.
  /// Throws boost::system::system_error when the address cannot be bound.
  HttpListener(boost::asio::any_io_executor ex, const std::string& host, int port, const RouteTable& routes,
               StateText state_text);
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  ~HttpListener();

  int port() const;
  std::size_t client_count() const;
  /// Hands the text to every WebSocket client; each keeps only the newest text it has not sent yet, so a
  /// client that stops reading holds up nobody and holds at most two messages.
  void broadcast(std::shared_ptr<const std::string> text);
  /// Stops accepting, closes every connection and waits until each connection's task has ended.
  boost::asio::awaitable<void> stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvora
