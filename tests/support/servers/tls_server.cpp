#include "support/servers/tls_server.h"

#include <atomic>
#include <cstdio>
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
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace halvora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Large enough for any upload a test makes; the server is not what is under test.
constexpr std::uint64_t MAX_REQUEST_BODY = 64 * 1024 * 1024;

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

TestRequest to_test(const http::request<http::string_body>& req) {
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
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<bool> answer(TlsStream& stream, const http::request<http::string_body>& req);

  mutable std::mutex mu;
  TestHandler handler;
  std::vector<TestRequest> seen;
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
    const bool keep_open = co_await answer(stream, parser.get());
    if (!keep_open) break;
  }
  close_socket(stream);
}

// Answers one request; false when the connection is to close.
asio::awaitable<bool> TlsTestServer::Impl::answer(TlsStream& stream, const http::request<http::string_body>& req) {
  TestRequest request = to_test(req);
  TestHandler current;
  {
    std::lock_guard lock(mu);
    seen.push_back(request);
    current = handler;
  }
  TestReply reply;
  try {
    reply = current(request);
  } catch (const std::exception& e) {
    reply = TestReply{};
    reply.status = 500;
    reply.body = e.what();
    reply.headers = {{"Content-Type", "text/plain"}};
  }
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

TlsTestServer::TlsTestServer(const TestPki& pki, TestHandler handler)
    : impl_(std::make_unique<Impl>(pki, std::move(handler))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr e) { report(e, "accept loop"); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TlsTestServer::~TlsTestServer() {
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

std::vector<TestRequest> TlsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t TlsTestServer::connections_accepted() const { return impl_->accepted.load(); }

}  // namespace halvora::testing
