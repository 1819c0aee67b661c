/*
 * Opens a WebSocket over TLS and moves whole messages through it. open() races Impl::connect()
 * against a timer, and only a finished handshake is wrapped in a WssConnection. After that read()
 * and write() share one stream and turn its error codes into exceptions. The closed flag, set by
 * close(), lets them tell a deliberate end from a cancelled coroutine.
 */
#include "net/wss.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "net/https.h"
#include "net/tls_dial.h"

namespace halvora::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using detail::TlsStream;

// Hands the error code back as a value instead of throwing it, so each caller can sort the codes
// itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The broker's sync reply carries the whole day in one message.
constexpr std::size_t MAX_MESSAGE_BYTES = 32 * 1024 * 1024;

// Counts a connection that dropped without a close frame as closed by the server too. failure()
// uses this for its wording, while read() returns nothing only for a proper WebSocket close.
bool is_closed(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

asio::ssl::context client_tls() {
  asio::ssl::context tls{asio::ssl::context::tls_client};
  detail::init_client_tls(tls);
  return tls;
}

}  // namespace

struct WssConnection::Impl {
  Impl(const asio::any_io_executor& ex, detail::Target t) : target(std::move(t)), ws(ex, tls) {}

  asio::awaitable<void> connect(std::string user_agent);
  // The closed test comes first: after close() a pending operation fails with codes that would
  // otherwise be blamed on the server or the network.
  std::string failure(const error_code& ec) const {
    if (closed) return fmt::format("the stream to {} was ended", target.authority);
    if (is_closed(ec)) return fmt::format("{} closed the stream", target.authority);
    if (ec.category() == asio::error::get_ssl_category()) {
      return fmt::format("secure connection to {} failed: {}", target.authority, detail::tls_reason(ec));
    }
    return fmt::format("the stream to {} failed: {}", target.authority, ec.message());
  }

  detail::Target target;
  asio::ssl::context tls = client_tls();  // before the stream, which keeps a reference to it
  websocket::stream<TlsStream> ws;
  beast::flat_buffer buffer;
  bool closed = false;
};

asio::awaitable<void> WssConnection::Impl::connect(std::string user_agent) {
  co_await detail::dial(ws.next_layer(), target);
  ws.read_message_max(MAX_MESSAGE_BYTES);
  ws.set_option(websocket::stream_base::decorator(
      [agent = std::move(user_agent)](websocket::request_type& req) { req.set(http::field::user_agent, agent); }));
  // Beast fills this in even when the upgrade is declined, which is where the HTTP status comes
  // from.
  websocket::response_type answer;
  auto [ec] = co_await ws.async_handshake(answer, target.authority, target.path, use_tuple);
  if (ec == asio::error::operation_aborted) detail::throw_aborted();
  if (ec == websocket::error::upgrade_declined) {
    const int status = answer.result_int();
    throw UpgradeRefused(status, fmt::format("{} refused the stream (HTTP {})", target.authority, status));
  }
  if (ec) throw NetError(failure(ec));
}

asio::awaitable<std::unique_ptr<WssConnection>> WssConnection::open(asio::any_io_executor ex, std::string url,
                                                                    std::chrono::milliseconds deadline,
                                                                    std::string user_agent) {
  auto impl = std::make_unique<Impl>(ex, detail::parse_url(url, "wss"));
  Impl& conn = *impl;
  // The deadline races the whole opening; the group waits for both, so nothing runs on after it.
  asio::steady_timer timer(ex, deadline);
  // order lists the operations as they finished: index 0 is the connect, 1 the timer. wait_for_one
  // cancels the other as soon as the first completes, so order {1, 0} means the deadline came
  // first or the wait itself was cancelled.
  auto [order, connect_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, conn.connect(std::move(user_agent)), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (connect_error) std::rethrow_exception(connect_error);
    co_return std::unique_ptr<WssConnection>(new WssConnection(std::move(impl)));
  }
  if (timer_error) detail::throw_aborted();  // the awaiting coroutine was cancelled
  // {:g} drops trailing zeros: 1500 ms reads as 1.5s, 10000 ms as 10s.
  const auto seconds = static_cast<double>(deadline.count()) / 1000.0;
  throw NetError(fmt::format("{} did not open the stream within {:g}s", conn.target.authority, seconds));
}

WssConnection::WssConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// read() and write() keep a reference into impl_ while suspended, so neither may still be pending
// here.
WssConnection::~WssConnection() { close(); }

asio::awaitable<std::optional<std::string>> WssConnection::read() {
  Impl& c = *impl_;
  c.buffer.clear();
  auto [ec, bytes] = co_await c.ws.async_read(c.buffer, use_tuple);
  if (ec == websocket::error::closed) co_return std::nullopt;
  // An abort caused by close() falls through to the next line and becomes a NetError; any other
  // abort is passed on as a cancellation.
  if (ec == asio::error::operation_aborted && !c.closed) detail::throw_aborted();
  if (ec) throw NetError(c.failure(ec));
  co_return beast::buffers_to_string(c.buffer.data());
}

asio::awaitable<void> WssConnection::write(std::string text) {
  Impl& c = *impl_;
  c.ws.text(true);
  // The buffer only points at text, which lives in this coroutine's frame until the write has
  // finished.
  auto [ec, bytes] = co_await c.ws.async_write(asio::buffer(text), use_tuple);
  if (ec == asio::error::operation_aborted && !c.closed) detail::throw_aborted();
  if (ec) throw NetError(c.failure(ec));
}

void WssConnection::close() {
  if (!impl_ || impl_->closed) return;
  // Set before the socket goes, so the operations that fail because of it can see why.
  impl_->closed = true;
  // Closing the socket ends whatever is in flight; a courteous close handshake would need the peer.
  error_code ignored;
  auto& socket = impl_->ws.next_layer().next_layer();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

const std::string& WssConnection::authority() const { return impl_->target.authority; }

}  // namespace halvora::net
