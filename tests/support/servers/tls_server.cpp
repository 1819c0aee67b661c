#include "support/servers/tls_server.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace halvora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using HttpRequest = http::request<http::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Large enough for any upload a test makes; the server is not what is under test.
constexpr std::uint64_t MAX_REQUEST_BODY = 64 * 1024 * 1024;
// A WebSocket opening or closing handshake that takes longer ends the socket, so no test hangs on
// a client that never answers a close.
constexpr auto WS_HANDSHAKE_LIMIT = std::chrono::seconds(5);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style decoding ("+" is a space); a broken escape is kept as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void close_socket(TlsStream& stream) {
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

void report(std::exception_ptr error, const char* what) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tls test server: %s ended: %s\n", what, e.what());
  }
}

TestReply failure_reply(const std::exception& e) {
  TestReply reply;
  reply.status = 500;
  reply.body = e.what();
  reply.headers = {{"Content-Type", "text/plain"}};
  return reply;
}

// A handler that throws answers 500 instead of ending the connection.
TestReply call_handler(const TestHandler& handler, const TestRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return failure_reply(e);
  }
}

std::optional<TestReply> call_accept(const TestWsHandler& ws, const TestRequest& request) {
  try {
    return ws.accept(request);
  } catch (const std::exception& e) {
    return failure_reply(e);
  }
}

// A WebSocket callback that throws costs nothing but a line on stderr.
template <class Callback, class... Args>
void notify(const Callback& callback, const char* what, const Args&... args) {
  if (!callback) return;
  try {
    callback(args...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tls test server: websocket %s failed: %s\n", what, e.what());
  }
}

// How a peer reaches the server's thread; `io` goes null before the io_context stops, so a peer
// that outlives the server posts nothing to a dead loop.
struct WsHub {
  std::mutex mu;
  asio::io_context* io = nullptr;
};

TestRequest to_test(const HttpRequest& req) {
  TestRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.body = req.body();
  for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

http::response<http::string_body> to_wire(const TestReply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  for (const auto& [name, value] : reply.headers) {
    if (iequals(name, "Connection")) {
      if (iequals(value, "close")) keep_alive = false;
      continue;
    }
    res.insert(name, value);
  }
  if (!find_header(reply.headers, "Content-Type")) res.set(http::field::content_type, "application/json");
  res.body() = reply.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

}  // namespace

struct TestWsPeer::Core {
  struct Session;
  enum class Cut { none, drop, reset };
  struct Outgoing {
    std::string text;
    Written written;
    bool close = false;
  };

  // Has the server's thread look at this socket again; nothing once the server is gone.
  void poke();

  mutable std::mutex mu;
  std::deque<Outgoing> queue;
  Cut cut = Cut::none;
  bool ended = false;  // nothing more goes out
  std::string repeat_text;
  std::chrono::milliseconds repeat_every{0};
  bool repeat_changed = false;
  std::shared_ptr<WsHub> hub;
  std::weak_ptr<Session> session;  // set before the peer is handed out
};

// What the reader and writer coroutines of one socket share; it goes with the last of them.
struct TestWsPeer::Core::Session {
  Session(TlsStream stream, asio::io_context& io) : ws(std::move(stream)), wake(io) {}

  // On the server's thread: the TCP connection goes at once, and the writer looks again.
  void cut_connection(bool hard) {
    auto& socket = ws.next_layer().lowest_layer();
    boost::system::error_code ignored;
    if (hard) socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.close(ignored);
    wake.cancel();
  }

  void poked() {
    Cut cut = Cut::none;
    {
      std::lock_guard lock(core->mu);
      cut = core->cut;
      if (cut != Cut::none) core->ended = true;
    }
    if (cut != Cut::none) cut_connection(cut == Cut::reset);
    wake.cancel();
  }

  websocket::stream<TlsStream> ws;
  asio::steady_timer wake;
  std::shared_ptr<Core> core;
  std::shared_ptr<TestWsPeer> peer;
};

void TestWsPeer::Core::poke() {
  std::lock_guard lock(hub->mu);
  if (!hub->io) return;
  asio::post(*hub->io, [weak = session] {
    if (auto s = weak.lock()) s->poked();
  });
}

TestWsPeer::TestWsPeer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

void TestWsPeer::send(std::string text, Written written) {
  bool queued = false;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->ended) {
      Core::Outgoing out;
      out.text = std::move(text);
      out.written = std::move(written);
      core_->queue.push_back(std::move(out));
      queued = true;
    }
  }
  if (queued) {
    core_->poke();
  } else if (written) {
    written(Clock::now(), false);
  }
}

void TestWsPeer::close() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended) return;
    Core::Outgoing out;
    out.close = true;
    core_->queue.push_back(std::move(out));
  }
  core_->poke();
}

void TestWsPeer::drop() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->cut == Core::Cut::none) core_->cut = Core::Cut::drop;
  }
  core_->poke();
}

void TestWsPeer::reset() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->cut == Core::Cut::none) core_->cut = Core::Cut::reset;
  }
  core_->poke();
}

void TestWsPeer::repeat(std::string text, std::chrono::milliseconds every) {
  {
    std::lock_guard lock(core_->mu);
    core_->repeat_text = std::move(text);
    core_->repeat_every = every;
    core_->repeat_changed = true;
  }
  core_->poke();
}

bool TestWsPeer::is_open() const {
  std::lock_guard lock(core_->mu);
  if (core_->ended || core_->cut != Core::Cut::none) return false;
  std::lock_guard hub_lock(core_->hub->mu);
  return core_->hub->io != nullptr;
}

std::string TestRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> TestRequest::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> TestRequest::query(std::string_view key) const {
  const auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

TestReply TestReply::json(const nlohmann::json& j, int status) {
  TestReply reply;
  reply.status = status;
  reply.body = j.dump();
  return reply;
}

// The io_context is declared after everything a connection reaches, so that destroying it (which
// destroys the suspended connection coroutines) happens while that state still exists.
struct TlsTestServer::Impl {
  Impl(const TestPki& pki, TestHandler h) : handler(std::move(h)) {
    tls.use_certificate_chain(asio::buffer(pki.cert_text));
    tls.use_private_key(asio::buffer(pki.key_text), asio::ssl::context::pem);
    acceptor.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    hub->io = &io;
  }

  using Session = TestWsPeer::Core::Session;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<bool> answer(TlsStream& stream, const HttpRequest& req, const TestReply& reply);
  asio::awaitable<void> serve_websocket(TlsStream& stream, const HttpRequest& req, const TestWsHandler& ws);
  asio::awaitable<void> ws_writer(std::shared_ptr<Session> session);

  mutable std::mutex mu;
  TestHandler handler;
  TestWsHandler ws_handler;
  std::vector<TestRequest> seen;
  std::shared_ptr<WsHub> hub = std::make_shared<WsHub>();
  std::atomic<std::size_t> accepted{0};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  int port = 0;
  std::thread thread;
};

asio::awaitable<void> TlsTestServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning on the error.
      asio::steady_timer pause(io, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    ++accepted;
    asio::co_spawn(io, serve(std::move(socket)), [](std::exception_ptr e) { report(e, "connection"); });
  }
}

asio::awaitable<void> TlsTestServer::Impl::serve(tcp::socket socket) {
  TlsStream stream(std::move(socket), tls);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (handshake_error) co_return;  // a client that refused our certificate, or went away
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_REQUEST_BODY);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) break;
    const HttpRequest& req = parser.get();
    const TestRequest request = to_test(req);
    TestHandler plain;
    TestWsHandler ws;
    {
      std::lock_guard lock(mu);
      seen.push_back(request);
      plain = handler;
      ws = ws_handler;
    }
    TestReply reply;
    if (ws.accept && websocket::is_upgrade(req)) {
      std::optional<TestReply> refusal = call_accept(ws, request);
      if (!refusal) {
        co_await serve_websocket(stream, req, ws);
        co_return;  // the socket went with the WebSocket
      }
      reply = std::move(*refusal);
    } else {
      reply = call_handler(plain, request);
    }
    const bool keep_open = co_await answer(stream, req, reply);
    if (!keep_open) break;
  }
  close_socket(stream);
}

// Sends one reply; false when the connection is to close.
asio::awaitable<bool> TlsTestServer::Impl::answer(TlsStream& stream, const HttpRequest& req, const TestReply& reply) {
  if (reply.delay.count() > 0) {
    asio::steady_timer later(io, reply.delay);
    co_await later.async_wait(use_tuple);
  }
  if (reply.drop) co_return false;
  if (reply.reset) {
    // Linger zero turns the close into a reset, as a middlebox killing the connection sends.
    boost::system::error_code ignored;
    stream.lowest_layer().set_option(tcp::socket::linger(true, 0), ignored);
    stream.lowest_layer().close(ignored);
    co_return false;
  }
  if (!reply.raw.empty()) {
    co_await asio::async_write(stream, asio::buffer(reply.raw), use_tuple);
    co_return false;
  }
  auto res = to_wire(reply, req.version(), req.keep_alive());
  auto [write_error, written] = co_await http::async_write(stream, res, use_tuple);
  co_return !write_error && res.keep_alive();
}

// The reader of one WebSocket, on the connection's own coroutine; the writer runs beside it.
asio::awaitable<void> TlsTestServer::Impl::serve_websocket(TlsStream& stream, const HttpRequest& req,
                                                          const TestWsHandler& ws) {
  auto session = std::make_shared<Session>(std::move(stream), io);
  session->ws.set_option(websocket::stream_base::timeout{WS_HANDSHAKE_LIMIT, websocket::stream_base::none(), false});
  auto [accept_error] = co_await session->ws.async_accept(req, use_tuple);
  if (accept_error) co_return;
  session->ws.text(true);
  session->core = std::make_shared<TestWsPeer::Core>();
  session->core->hub = hub;
  session->core->session = session;
  session->peer = std::make_shared<TestWsPeer>(session->core);
  const std::shared_ptr<TestWsPeer> peer = session->peer;
  asio::co_spawn(io, ws_writer(session), [](std::exception_ptr e) { report(e, "websocket writer"); });
  notify(ws.on_open, "on_open", peer);

  beast::flat_buffer buffer;
  beast::error_code read_error;
  for (;;) {  // until the socket ends, from either side
    auto [error, read_bytes] = co_await session->ws.async_read(buffer, use_tuple);
    read_error = error;
    if (read_error) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    notify(ws.on_text, "on_text", peer, text);
  }
  {
    std::lock_guard lock(session->core->mu);
    session->core->ended = true;
  }
  // After a close handshake Beast has shut the connection down already; cutting it under the
  // client's own teardown would turn its clean close into an error.
  if (read_error != websocket::error::closed) session->cut_connection(false);
  session->wake.cancel();
  notify(ws.on_closed, "on_closed", peer);
}

// Sends what the peer queues, in order, and the repeated frame when it is due; the timer is the
// wake-up a send from another thread posts.
asio::awaitable<void> TlsTestServer::Impl::ws_writer(std::shared_ptr<Session> session) {
  using Clock = TestWsPeer::Clock;
  TestWsPeer::Core& core = *session->core;
  std::string repeat_text;
  std::chrono::milliseconds repeat_every{0};
  Clock::time_point next_repeat = Clock::time_point::max();
  for (;;) {  // until the socket ends
    std::optional<TestWsPeer::Core::Outgoing> out;
    bool ended = false;
    {
      std::lock_guard lock(core.mu);
      ended = core.ended;
      if (!ended && !core.queue.empty()) {
        out = std::move(core.queue.front());
        core.queue.pop_front();
      }
      if (core.repeat_changed) {
        core.repeat_changed = false;
        repeat_text = core.repeat_text;
        repeat_every = core.repeat_every;
        next_repeat = repeat_every.count() > 0 ? Clock::now() + repeat_every : Clock::time_point::max();
      }
    }
    if (ended) break;
    if (!out && Clock::now() >= next_repeat) {
      out.emplace();
      out->text = repeat_text;
      next_repeat = Clock::now() + repeat_every;
    }
    if (!out) {
      session->wake.expires_at(next_repeat);
      co_await session->wake.async_wait(use_tuple);
      continue;
    }
    if (out->close) {
      {
        std::lock_guard lock(core.mu);
        core.ended = true;
      }
      const websocket::close_reason normal(websocket::close_code::normal);
      co_await session->ws.async_close(normal, use_tuple);
      break;
    }
    const auto frame = asio::buffer(out->text);
    const Clock::time_point started = Clock::now();
    auto [write_error, written] = co_await session->ws.async_write(frame, use_tuple);
    if (out->written) out->written(started, !write_error);
    if (write_error) break;
  }
  std::deque<TestWsPeer::Core::Outgoing> left;
  {
    std::lock_guard lock(core.mu);
    core.ended = true;
    left.swap(core.queue);
  }
  for (auto& out : left) {
    if (out.written) out.written(Clock::now(), false);
  }
}

TlsTestServer::TlsTestServer(const TestPki& pki, TestHandler handler)
    : impl_(std::make_unique<Impl>(pki, std::move(handler))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr e) { report(e, "accept loop"); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TlsTestServer::~TlsTestServer() {
  {
    std::lock_guard lock(impl_->hub->mu);
    impl_->hub->io = nullptr;
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The acceptor goes before the io_context it belongs to; the connections go with the io_context.
  impl_->acceptor.reset();
}

int TlsTestServer::port() const { return impl_->port; }

void TlsTestServer::set_handler(TestHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void TlsTestServer::set_websocket_handler(TestWsHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_handler = std::move(handler);
}

std::vector<TestRequest> TlsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t TlsTestServer::connections_accepted() const { return impl_->accepted.load(); }

}  // namespace halvora::testing
