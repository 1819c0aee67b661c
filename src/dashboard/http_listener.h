#pragma once
// The dashboard's network side: accepts loopback connections, serves the route table over HTTP/1.1
// and keeps the WebSocket clients. Beast stays inside http_listener.cpp.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dashboard/http_types.h"

namespace halvora {

/// Seconds a request may take to arrive, and a reply to leave, before the connection is dropped.
inline constexpr int HTTP_DEADLINE_S = 30;
/// Every WebSocket client is pinged this often; one that has not answered by the next ping is dropped.
inline constexpr int WS_PING_EVERY_S = 20;

/// Unsent states a WebSocket client may hold; one more and the client is dropped (the page reconnects
/// and starts again from the current state).
inline constexpr std::size_t WS_MAX_PENDING = 16;

/// One state message on its way to the pages: its text and the connection state it shows (state and
/// detail in any one form). A newer message may take an unsent one's place only when both show the
/// same connection state, so every change of connection reaches every page, in order.
struct OutgoingState {
  std::shared_ptr<const std::string> text;
  std::string conn;
};

/// One request read the way a connection reads it (same parser, same limits), from bytes that have all
/// arrived: the request, or the refusal for bytes the parser gives up on, or neither when the bytes end
/// before the request does (the connection went away).
struct WireRead {
  std::optional<HttpRequest> request;
  bool upgrade = false;  // a WebSocket upgrade
  unsigned version = 11;
  bool keep_alive = false;
  std::optional<HttpResponse> refusal;
};
WireRead read_request(std::string_view bytes);

/// A reply as a connection writes it. `head` leaves the body out but keeps its length.
std::string reply_bytes(HttpResponse reply, unsigned version, bool keep_alive, bool head);

/// The state a new WebSocket client gets at once.
using StateText = std::function<OutgoingState()>;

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
  /// Hands the state to every WebSocket client. An unsent state showing the same connection state as
  /// this one is replaced by it; otherwise it is queued behind. A client that stops reading holds up
  /// nobody, and one that lets more than WS_MAX_PENDING states pile up is dropped.
  void broadcast(const OutgoingState& state);
  /// Stops accepting, closes every connection and waits until each connection's task has ended.
  boost::asio::awaitable<void> stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvora
