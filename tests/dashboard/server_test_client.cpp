/*
 * Drives a dashboard on the loopback address from inside a test, over plain HTTP and over
 * WebSocket. A test passes its coroutine to run_on_loop, which runs it on a private
 * single-threaded loop and turns a timeout or an exception into a test failure. Server and client
 * share that loop, so the client calls are awaited and must not block. HTTP calls build a request,
 * send it and copy the answer into a Reply, while the WebSocket clients keep their connection open
 * between calls.
 */
#include "dashboard/server_test_client.h"

#include <exception>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "dashboard/http_types.h"

namespace halvora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Bounds one step, not a whole call: the deadline is set anew before connecting, before sending
// and before receiving.
constexpr std::chrono::seconds STEP_BOUND{20};

tcp::endpoint server_at(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

Reply to_reply(const http::response<http::string_body>& res) {
  Reply r;
  r.status = static_cast<int>(res.result_int());
  // Copies the fields one by one in the order received, so a header sent twice appears twice.
  for (const auto& field : res) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = res.body();
  return r;
}

http::request<http::string_body> make_request(int port, const std::string& method, const std::string& target,
                                              const Headers& headers, std::string body) {
  // The 11 stands for HTTP/1.1, where a connection stays open by default;
  // http_requests_on_one_connection depends on that.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, own_host(port));
  // Runs after the default Host is set, and set replaces a field of the same name, so a caller can
  // send a foreign Host.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  // Adds the Content-Length. An empty POST goes through here as well, so that it announces a
  // length of 0.
  if (!req.body().empty() || method == "POST") req.prepare_payload();
  return req;
}

// The buffer belongs to the caller because a read may take in more bytes than one response needs;
// on a shared connection the rest is the start of the next one.
asio::awaitable<Reply> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                http::request<http::string_body>& req) {
  stream.expires_after(STEP_BOUND);
  co_await http::async_write(stream, req, asio::use_awaitable);
  http::response_parser<http::string_body> parser;
  // Raises the parser's default limit to 64 MiB, so that a large reply is not cut off by the
  // client.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply announces a length but carries no body. Without the skip the parser would wait
  // for those bytes until the deadline.
  parser.skip(req.method() == http::verb::head);
  stream.expires_after(STEP_BOUND);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return to_reply(parser.get());
}

}  // namespace

// Header names are compared without regard to case; if a name occurs more than once, the first
// value wins.
std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string own_host(int port) { return "127.0.0.1:" + std::to_string(port); }

// Opens a connection of its own for each call and closes it when the stream goes out of scope. The
// arguments are taken by value so that they live in the coroutine across its suspensions.
asio::awaitable<Reply> http_request(int port, std::string method, std::string target, Headers headers,
                                    std::string body) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(STEP_BOUND);
  co_await stream.async_connect(server_at(port), asio::use_awaitable);
  beast::flat_buffer buffer;
  auto req = make_request(port, method, target, headers, std::move(body));
  co_return co_await exchange(stream, buffer, req);
}

asio::awaitable<std::vector<Reply>> http_requests_on_one_connection(
    int port, std::vector<std::pair<std::string, std::string>> method_and_target) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(STEP_BOUND);
  co_await stream.async_connect(server_at(port), asio::use_awaitable);
  beast::flat_buffer buffer;
  std::vector<Reply> replies;
  // Each reply is read in full before the next request goes out, so nothing is pipelined. A
  // connection the server has closed makes the next exchange throw.
  for (const auto& [method, target] : method_and_target) {
    auto req = make_request(port, method, target, {}, {});
    replies.push_back(co_await exchange(stream, buffer, req));
  }
  co_return replies;
}

struct WsClient::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because the unique_ptr needs the full type to delete it.
WsClient::~WsClient() = default;

asio::awaitable<std::unique_ptr<WsClient>> WsClient::connect(int port, Headers headers) {
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(STEP_BOUND);
  co_await lowest.async_connect(server_at(port), asio::use_awaitable);
  // From here on the WebSocket stream's own timeouts apply. The deadline set for connecting would
  // otherwise still be running and end the connection after 20 seconds.
  lowest.expires_never();
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // Keeps the HTTP answer to the handshake, so a refusal can be reported with its status, such as
  // 403.
  websocket::response_type res;
  auto [ec] = co_await impl->ws.async_handshake(res, own_host(port), "/ws", asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error("upgrade refused with status " + std::to_string(res.result_int()));
  co_return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

asio::awaitable<std::string> WsClient::read() {
  // Reading appends to the buffer; without the clear the previous message would stand in front of
  // this one.
  impl_->buffer.clear();
  co_await impl_->ws.async_read(impl_->buffer, asio::use_awaitable);
  co_return beast::buffers_to_string(impl_->buffer.data());
}

// Drops messages until one satisfies the predicate, reading at most limit of them. An empty result
// means either that the limit was reached or that the connection ended.
asio::awaitable<std::optional<std::string>> WsClient::read_until(const std::function<bool(const std::string&)>& wanted,
                                                                 int limit) {
  for (int i = 0; i < limit; ++i) {
    impl_->buffer.clear();
    auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    if (wanted(text)) co_return text;
  }
  co_return std::nullopt;
}

asio::awaitable<bool> WsClient::closed_by_server() {
  // States may still be on their way; the close comes after them.
  for (int i = 0; i < 100; ++i) {
    impl_->buffer.clear();
    auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, asio::as_tuple(asio::use_awaitable));
    // Any read error counts as closed, whether or not a close frame came first.
    if (ec) co_return true;
  }
  co_return false;
}

struct StuckClient::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(ex) {}
  // A bare socket without the deadlines of tcp_stream, so connecting is bounded just by the time
  // limit of run_on_loop.
  websocket::stream<tcp::socket> ws;
};

StuckClient::StuckClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StuckClient::~StuckClient() = default;

asio::awaitable<std::unique_ptr<StuckClient>> StuckClient::connect(int port) {
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
  auto& socket = impl->ws.next_layer();
  socket.open(tcp::v4());
  // Set before connecting, since TCP announces its window from the handshake on. With so little
  // room, and no read after the handshake, the server's sends soon back up.
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  co_await socket.async_connect(server_at(port), asio::use_awaitable);
  co_await impl->ws.async_handshake(own_host(port), "/ws", asio::use_awaitable);
  co_return std::unique_ptr<StuckClient>(new StuckClient(std::move(impl)));
}

// Returns true if the body ended normally. Otherwise the failure is already recorded, and false
// lets the caller stop early.
bool run_on_loop(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body, std::chrono::seconds bound) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    // Work that is still pending, such as an open accept, would otherwise keep the loop running
    // until the bound.
    io.stop();
  });
  io.run_for(bound);
  // Also reached when the loop runs out of work while the body is still waiting for something that
  // cannot come.
  if (!done) {
    ADD_FAILURE() << "the test body did not end within " << bound.count() << " s";
    return false;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the test body failed: " << e.what();
    }
    return false;
  }
  return true;
}

// Each post puts the rest of this coroutine at the back of the queue, so handlers already waiting
// run first. Three rounds let a chain of three such handlers finish; timers and network traffic
// are not waited for.
asio::awaitable<void> settle(int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace halvora::testing
