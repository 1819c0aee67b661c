#include "dashboard/http_listener.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "dashboard/http_guard.h"
#include "dashboard/http_types.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
// After refusing an oversized request the rest of its body is read and dropped, up to this much, so
// that closing the socket does not reset the connection before the client has read the refusal.
constexpr std::size_t MAX_DRAIN_BYTES = 16 * MAX_BODY_BYTES;
constexpr std::chrono::seconds DRAIN_DEADLINE{2};

using WireRequest = http::request<http::string_body>;
using WireResponse = http::response<http::string_body>;

// One WebSocket client. The writer sleeps on `wake` until a state is offered or the client closes.
// `pending` holds the unsent states, oldest first; a state showing the same connection as the newest
// unsent one takes its place, so only changes of connection queue up, and those are bounded.
struct WsClient {
  explicit WsClient(beast::tcp_stream&& stream) : ws(std::move(stream)), wake(ws.get_executor()) {}

  // False when the client has let too many states pile up and must go.
  bool offer(const OutgoingState& state) {
    if (!pending.empty() && pending.back().conn == state.conn) {
      pending.back() = state;
    } else if (pending.size() >= WS_MAX_PENDING) {
      return false;
    } else {
      pending.push_back(state);
    }
    wake.cancel();
    return true;
  }
  void close() {
    if (closed) return;
    closed = true;
    pending.clear();
    wake.cancel();
    beast::get_lowest_layer(ws).close();
  }

  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;
  std::deque<OutgoingState> pending;
  bool open = false;  // handshake done, writer running
  bool closed = false;
};

// The limits every request is read with.
void limit(http::request_parser<http::string_body>& parser) {
  parser.header_limit(MAX_HEADER_BYTES);
  parser.body_limit(MAX_BODY_BYTES);
}

HttpRequest to_plain(const WireRequest& req) {
  HttpRequest plain;
  plain.method = std::string(req.method_string());
  plain.target = std::string(req.target());
  for (const auto& field : req) plain.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  plain.body = req.body();
  return plain;
}

WireResponse to_wire(HttpResponse reply, unsigned version, bool keep_alive, bool head) {
  WireResponse res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  const bool no_body = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
  if (no_body) return res;
  res.body() = std::move(reply.body);
  res.prepare_payload();
  if (head) res.body().clear();  // the Content-Length of the GET stays
  return res;
}

// The refusal for a request the parser gave up on; nothing for a connection that simply went away.
std::optional<HttpResponse> read_failure_reply(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return HttpResponse::json(413, {{"error", "request body too large"}});
  if (ec == http::error::header_limit) return HttpResponse::text(431, "request headers too large\n");
  if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return HttpResponse::text(400, "bad request\n");
  }
  return std::nullopt;
}

HttpResponse no_route(const RouteTable::Match& match) {
  if (match.status == 405) {
    HttpResponse r = HttpResponse::text(405, "405: Method Not Allowed\n");
    r.headers.emplace_back("Allow", match.allow);
    return r;
  }
  return HttpResponse::text(404, "404: Not Found\n");
}

}  // namespace

WireRead read_request(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  limit(parser);
  asio::const_buffer rest(bytes.data(), bytes.size());
  beast::error_code ec;
  while (!parser.is_done()) {
    const std::size_t used = parser.put(rest, ec);
    rest += used;
    if (ec == http::error::need_more) ec = {};
    if (ec) break;
    if (used > 0) continue;
    // No progress: the bytes ended before the request did, and nothing more will come. No bytes at all
    // is a connection closed before a request, as a socket read reports it (the parser must not be
    // told of an end before any start).
    if (parser.got_some()) {
      parser.put_eof(ec);
    } else {
      ec = http::error::end_of_stream;
    }
    if (!ec && !parser.is_done()) ec = http::error::partial_message;
    break;
  }
  WireRead out;
  if (ec) {
    out.refusal = read_failure_reply(ec);
    return out;
  }
  const WireRequest& req = parser.get();
  out.request = to_plain(req);
  out.upgrade = websocket::is_upgrade(req);
  out.version = req.version();
  out.keep_alive = req.keep_alive();
  return out;
}

std::string reply_bytes(HttpResponse reply, unsigned version, bool keep_alive, bool head) {
  std::ostringstream out;
  out << to_wire(std::move(reply), version, keep_alive, head);
  return out.str();
}

struct HttpListener::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, const RouteTable& table, StateText text)
      : ex(executor), acceptor(executor), routes(table), state_text(std::move(text)), all_done(executor) {}

  void spawn(asio::awaitable<void> task, std::string_view what);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(tcp::socket socket);
  asio::awaitable<void> serve_websocket(beast::tcp_stream stream, WireRequest req);
  asio::awaitable<void> ws_writer(std::shared_ptr<WsClient> client);
  asio::awaitable<HttpResponse> dispatch(const HttpRequest& request);
  asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, HttpResponse reply, unsigned version);
  // Stops accepting and closes every connection; their tasks then end on their own.
  void close_all();

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  const RouteTable& routes;
  StateText state_text;
  int port = 0;
  // Plain HTTP connections by id (to close them at stop) and the WebSocket clients, handshaking or open.
  std::map<std::uint64_t, beast::tcp_stream*> connections;
  std::uint64_t next_connection = 0;
  std::set<std::shared_ptr<WsClient>> clients;
  std::size_t tasks = 0;
  bool stopping = false;
  asio::steady_timer all_done;  // cancelled when the last task ends during stop()
  std::shared_ptr<spdlog::logger> log = get_logger("kestrin.ui");

  // Keeps a plain connection in the list while it lives there.
  class Tracked {
   public:
    Tracked(Impl& impl, beast::tcp_stream& stream) : impl_(&impl), id_(impl.next_connection++) {
      impl.connections.emplace(id_, &stream);
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() { release(); }
    void release() {
      if (impl_) impl_->connections.erase(id_);
      impl_ = nullptr;
    }

   private:
    Impl* impl_;
    std::uint64_t id_;
  };
};


void HttpListener::Impl::spawn(asio::awaitable<void> task, std::string_view what) {
  ++tasks;
  asio::co_spawn(ex, std::move(task), [self = shared_from_this(), what](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        self->log->debug("dashboard {} ended: {}", what, e.what());
      } catch (...) {
        self->log->debug("dashboard {} ended with an unknown error", what);
      }
    }
    if (--self->tasks == 0 && self->stopping) self->all_done.cancel();
  });
}

asio::awaitable<void> HttpListener::Impl::accept_loop() {
  auto self = shared_from_this();
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (stopping || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning on the error.
      log->debug("dashboard accept failed: {}", ec.message());
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    spawn(serve_connection(std::move(socket)), "connection");
  }
}

asio::awaitable<void> HttpListener::Impl::serve_connection(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  Tracked tracked(*this, stream);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    limit(parser);
    stream.expires_after(std::chrono::seconds(HTTP_DEADLINE_S));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (stopping) co_return;
    if (ec) {
      if (auto reply = read_failure_reply(ec)) co_await refuse_and_close(stream, std::move(*reply), 11);
      co_return;
    }
    WireRequest req = parser.release();
    const HttpRequest plain = to_plain(req);
    const bool upgrade = websocket::is_upgrade(req);
    if (auto refusal = refuse_request(plain, port, upgrade)) {
      co_await refuse_and_close(stream, std::move(*refusal), req.version());
      co_return;
    }
    if (upgrade && plain.path() == WS_PATH) {
      tracked.release();  // the client list keeps it from here
      co_await serve_websocket(std::move(stream), std::move(req));
      co_return;
    }
    HttpResponse reply = co_await dispatch(plain);
    if (stopping) co_return;
    WireResponse res = to_wire(std::move(reply), req.version(), req.keep_alive(), req.method() == http::verb::head);
    stream.expires_after(std::chrono::seconds(HTTP_DEADLINE_S));
    auto [wec, written] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> HttpListener::Impl::refuse_and_close(beast::tcp_stream& stream, HttpResponse reply,
                                                           unsigned version) {
  WireResponse res = to_wire(std::move(reply), version, false, false);
  stream.expires_after(std::chrono::seconds(HTTP_DEADLINE_S));
  auto [ec, written] = co_await http::async_write(stream, res, use_tuple);
  if (ec) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Drop whatever the client still sends, so the close does not turn into a reset that would lose the reply.
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  stream.expires_after(DRAIN_DEADLINE);
  while (drained < MAX_DRAIN_BYTES && !stopping) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    drained += got;
  }
}

asio::awaitable<HttpResponse> HttpListener::Impl::dispatch(const HttpRequest& request) {
  const std::string path = request.path();
  RouteTable::Match match = routes.find(request.method, path);
  if (!match.handler) co_return no_route(match);
  HttpHandler handler = *match.handler;
  try {
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    // A failing handler costs its own request a 500, never the connection or the server.
    log->warn("dashboard request {} {} failed: {}", request.method, path, e.what());
  }
  co_return HttpResponse::json(500, {{"error", "internal error"}});
}

asio::awaitable<void> HttpListener::Impl::serve_websocket(beast::tcp_stream stream, WireRequest req) {
  auto self = shared_from_this();
  stream.expires_never();  // the WebSocket's own timeouts take over
  auto client = std::make_shared<WsClient>(std::move(stream));
  clients.insert(client);
  struct Leave {
    Impl& impl;
    std::shared_ptr<WsClient> client;
    ~Leave() {
      client->close();
      impl.clients.erase(client);
    }
  } leave{*this, client};

  // Idle pings every half of the idle timeout; a client silent for a whole one is dropped.
  client->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(HTTP_DEADLINE_S),
                                                        std::chrono::seconds(2 * WS_PING_EVERY_S), true});
  client->ws.read_message_max(MAX_BODY_BYTES);
  auto [ec] = co_await client->ws.async_accept(req, use_tuple);
  if (ec || client->closed) co_return;
  client->ws.text(true);
  client->ws.auto_fragment(false);  // each state goes out as one text frame
  client->pending.push_back(state_text());
  client->open = true;
  spawn(ws_writer(client), "websocket writer");

  // The page's own frames carry nothing the server needs; reading keeps pings answered and notices a close.
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await client->ws.async_read(buffer, use_tuple);
    if (rec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> HttpListener::Impl::ws_writer(std::shared_ptr<WsClient> client) {
  auto self = shared_from_this();
  while (!client->closed) {
    if (client->pending.empty()) {
      client->wake.expires_at(asio::steady_timer::time_point::max());
      co_await client->wake.async_wait(use_tuple);
      continue;
    }
    // The text stays alive here while it is written; the queue may change meanwhile.
    std::shared_ptr<const std::string> text = std::move(client->pending.front().text);
    client->pending.pop_front();
    auto [ec, n] = co_await client->ws.async_write(asio::buffer(*text), use_tuple);
    if (ec) {
      client->close();
      co_return;
    }
  }
}

HttpListener::HttpListener(asio::any_io_executor ex, const std::string& host, int port, const RouteTable& routes,
                           StateText state_text)
    : impl_(std::make_shared<Impl>(ex, routes, std::move(state_text))) {
  tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->spawn(impl_->accept_loop(), "accept loop");
}

HttpListener::~HttpListener() {
  // Without stop() the tasks end with the loop; closing everything now keeps them from reaching the
  // routes, which go with the owner.
  impl_->stopping = true;
  impl_->close_all();
}

int HttpListener::port() const { return impl_->port; }

std::size_t HttpListener::client_count() const {
  std::size_t n = 0;
  for (const auto& c : impl_->clients) n += c->open && !c->closed;
  return n;
}

void HttpListener::broadcast(const OutgoingState& state) {
  for (const auto& c : impl_->clients) {
    if (!c->open || c->closed || c->offer(state)) continue;
    impl_->log->debug("dashboard: a page fell {} states behind — dropped", WS_MAX_PENDING);
    c->close();
  }
}

asio::awaitable<void> HttpListener::stop() {
  auto self = impl_;
  self->stopping = true;
  self->close_all();
  while (self->tasks > 0) {
    self->all_done.expires_at(asio::steady_timer::time_point::max());
    co_await self->all_done.async_wait(use_tuple);
  }
}

void HttpListener::Impl::close_all() {
  beast::error_code ignored;
  acceptor.close(ignored);
  for (auto& [id, stream] : connections) stream->close();
  for (const auto& c : std::set<std::shared_ptr<WsClient>>(clients)) c->close();
}

}  // namespace halvora
