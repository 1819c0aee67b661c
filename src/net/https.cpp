#include "net/https.h"

#include <poll.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "net/tls_dial.h"
#include "platform/log.h"

namespace halvora::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using detail::TlsStream;
using WireRequest = http::request<http::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Real servers send long cookie and security headers; Beast's default of 8 KiB is too tight.
constexpr std::uint32_t MAX_HEADER_BYTES = 64 * 1024;

using detail::iequals;
using detail::parse_url;
using detail::Target;
using detail::throw_aborted;
using detail::tls_reason;

bool safe_header_text(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

WireRequest to_wire(const Request& request, const Target& target, const ClientOptions& options) {
  WireRequest req;
  if (const auto verb = http::string_to_verb(request.method); verb != http::verb::unknown) {
    req.method(verb);
  } else {
    req.method_string(request.method);
  }
  req.target(target.path);
  req.version(11);
  req.set(http::field::host, target.authority);
  req.set(http::field::user_agent, options.user_agent);
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Host") || iequals(name, "User-Agent") || iequals(name, "Content-Length")) continue;
    // A line break in a header would let a value (a token read from a file) inject headers.
    if (!safe_header_text(name) || !safe_header_text(value)) throw NetError("a request header contains a line break");
    req.insert(name, value);
  }
  req.body() = request.body;
  req.keep_alive(true);
  req.prepare_payload();
  return req;
}

bool is_closed(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

bool is_http_error(const error_code& ec) {
  return ec.category() == error_code(http::error::end_of_stream).category();
}

// The person-worded text for a failure after the handshake.
std::string exchange_failure(const error_code& ec, const std::string& authority) {
  if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return fmt::format("answer from {} is too large", authority);
  }
  if (is_closed(ec)) return fmt::format("{} closed the connection", authority);
  if (is_http_error(ec)) return fmt::format("{} sent a malformed answer", authority);
  if (ec.category() == asio::error::get_ssl_category()) {
    return fmt::format("secure connection to {} failed: {}", authority, tls_reason(ec));
  }
  return fmt::format("could not reach {}: {}", authority, ec.message());
}

std::string seconds_text(std::chrono::milliseconds deadline) {
  return fmt::format("{:g}s", static_cast<double>(deadline.count()) / 1000.0);
}

struct Connection {
  Connection(const asio::any_io_executor& ex, ssl::context& tls) : stream(ex, tls) {}
  TlsStream stream;
  beast::flat_buffer buffer;

  // An idle connection the server has closed (or sent anything to) since its last answer is no use.
  bool is_stale() {
    if (!stream.next_layer().is_open() || SSL_pending(stream.native_handle()) > 0 || buffer.size() > 0) return true;
    pollfd probe{stream.next_layer().native_handle(), POLLIN, 0};
    return ::poll(&probe, 1, 0) != 0;
  }
};

// What one request on one connection came to.
struct Outcome {
  std::optional<Response> response;
  bool reusable = false;        // the connection may carry another request
  bool answer_started = false;  // any byte of an answer arrived
  std::string failure;
};

// Reads one final answer (interim 1xx answers are skipped).
asio::awaitable<Outcome> read_answer(Connection& conn, bool head_request, std::size_t max_body, std::string authority) {
  Outcome out;
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(MAX_HEADER_BYTES);
    parser.body_limit(max_body);
    parser.skip(head_request);
    auto [ec, bytes] = co_await http::async_read(conn.stream, conn.buffer, parser, use_tuple);
    out.answer_started = out.answer_started || parser.got_some() || conn.buffer.size() > 0;
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) {
      out.failure = exchange_failure(ec, authority);
      co_return out;
    }
    auto& res = parser.get();
    const int status = res.result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    Response response;
    response.status = status;
    for (const auto& field : res) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(res.body());
    out.reusable = res.keep_alive() && conn.buffer.size() == 0;
    out.response = std::move(response);
    co_return out;
  }
}

}  // namespace

Request Request::get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

Request Request::post_json(std::string url, const nlohmann::json& body) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  // Invalid UTF-8 in a string becomes U+FFFD rather than failing the request.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

Request& Request::bearer(std::string_view token) {
  headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Held by every exchange in flight, so destroying the client never pulls state from under one.
struct HttpsClient::Impl {
  Impl(asio::any_io_executor executor, ClientOptions opts) : ex(std::move(executor)), options(std::move(opts)) {
    detail::init_client_tls(tls);
  }

  static asio::awaitable<Response> send(std::shared_ptr<Impl> self, Request request);
  static asio::awaitable<Response> exchange(std::shared_ptr<Impl> self, Target target, WireRequest req);
  static asio::awaitable<std::unique_ptr<Connection>> open(std::shared_ptr<Impl> self, Target target);

  std::unique_ptr<Connection> take_idle(const std::string& key);
  void give_back(const std::string& key, std::unique_ptr<Connection> conn);

  asio::any_io_executor ex;
  ClientOptions options;
  ssl::context tls{ssl::context::tls_client};
  std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle;
  std::size_t opened = 0;
  bool client_gone = false;
  std::shared_ptr<spdlog::logger> log = get_logger("kestrin.net");
};

std::unique_ptr<Connection> HttpsClient::Impl::take_idle(const std::string& key) {
  auto found = idle.find(key);
  if (found == idle.end()) return nullptr;
  auto& queue = found->second;
  std::unique_ptr<Connection> conn;
  // Newest first: the one least likely to have been timed out by the server.
  while (!queue.empty() && !conn) {
    conn = std::move(queue.back());
    queue.pop_back();
    if (conn->is_stale()) conn.reset();
  }
  if (queue.empty()) idle.erase(found);
  return conn;
}

void HttpsClient::Impl::give_back(const std::string& key, std::unique_ptr<Connection> conn) {
  if (client_gone || options.max_idle_per_host == 0) return;
  auto& queue = idle[key];
  queue.push_back(std::move(conn));
  while (queue.size() > options.max_idle_per_host) queue.pop_front();
}

asio::awaitable<std::unique_ptr<Connection>> HttpsClient::Impl::open(std::shared_ptr<Impl> self, Target target) {
  auto conn = std::make_unique<Connection>(self->ex, self->tls);
  co_await detail::dial(conn->stream, target);
  ++self->opened;
  co_return conn;
}

asio::awaitable<Response> HttpsClient::Impl::exchange(std::shared_ptr<Impl> self, Target target, WireRequest req) {
  const std::string key = target.pool_key();
  const bool head_request = req.method() == http::verb::head;
  // Only a request that changes nothing may be sent twice: a dropped POST may have been acted on
  // (a push would arrive twice), so it fails instead.
  const bool may_retry = head_request || req.method() == http::verb::get;
  bool fresh_only = false;
  for (;;) {
    std::unique_ptr<Connection> conn = fresh_only ? nullptr : self->take_idle(key);
    const bool reused = conn != nullptr;
    if (!conn) conn = co_await open(self, target);

    Outcome out;
    auto [write_error, written] = co_await http::async_write(conn->stream, req, use_tuple);
    if (write_error == asio::error::operation_aborted) throw_aborted();
    if (write_error) {
      out.failure = exchange_failure(write_error, target.authority);
    } else {
      out = co_await read_answer(*conn, head_request, self->options.max_body, target.authority);
    }
    if (out.response) {
      if (out.reusable) self->give_back(key, std::move(conn));
      co_return std::move(*out.response);
    }
    // A kept-alive connection the server dropped meanwhile: most likely the request never reached it.
    if (reused && !out.answer_started && may_retry) {
      self->log->debug("kept-alive connection to {} was closed; retrying on a new one", target.authority);
      fresh_only = true;
      continue;
    }
    throw NetError(out.failure);
  }
}

asio::awaitable<Response> HttpsClient::Impl::send(std::shared_ptr<Impl> self, Request request) {
  const Target target = parse_url(request.url);
  WireRequest req = to_wire(request, target, self->options);

  // The deadline races the whole exchange. Whichever ends first cancels the other and the group
  // waits for both, so the exchange (and the connection it holds) is over when this returns.
  asio::steady_timer deadline(self->ex, self->options.deadline);
  auto [order, exchange_error, response, deadline_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(self->ex, exchange(self, target, std::move(req)), asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  if (order[0] == 0) {
    if (exchange_error) std::rethrow_exception(exchange_error);
    co_return std::move(response);
  }
  if (deadline_error) throw_aborted();  // the awaiting coroutine was cancelled
  throw NetError(fmt::format("{} did not answer within {}", target.authority, seconds_text(self->options.deadline)));
}

HttpsClient::HttpsClient(asio::any_io_executor ex, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

HttpsClient::~HttpsClient() {
  impl_->client_gone = true;
  impl_->idle.clear();
}

asio::awaitable<Response> HttpsClient::send(Request request) { return Impl::send(impl_, std::move(request)); }

void HttpsClient::close() { impl_->idle.clear(); }

std::size_t HttpsClient::connections_opened() const { return impl_->opened; }

}  // namespace halvora::net
