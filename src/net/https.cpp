#include "net/https.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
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
#include <boost/asio/connect.hpp>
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
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/log.h"

namespace halvora::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using TlsStream = ssl::stream<tcp::socket>;
using WireRequest = http::request<http::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Real servers send long cookie and security headers; Beast's default of 8 KiB is too tight.
constexpr std::uint32_t MAX_HEADER_BYTES = 64 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// Where a URL points. `authority` is the host as the URL spells it (with the port when one was
// given): it names the server in every error text and goes out as the Host header.
struct Target {
  std::string authority;
  std::string host;  // without IPv6 brackets
  std::string port = "443";
  std::uint16_t port_number = 443;
  std::string path;  // "/..." with the query, without the fragment
  bool ip_literal = false;

  std::string pool_key() const { return host + "|" + port; }
};

Target parse_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) throw NetError("not an https address");
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  Target target;
  target.authority = std::string(rest.substr(0, authority_end));
  // Credentials in the address would end up in error texts and logs.
  if (target.authority.find('@') != std::string::npos) throw NetError("an https address must not carry credentials");
  if (!iequals(scheme, "https")) {
    throw NetError(fmt::format("cannot send to {}: only https addresses are supported, not {}", target.authority,
                               std::string(scheme)));
  }

  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  path = path.substr(0, path.find('#'));
  target.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);

  std::string_view authority = target.authority;
  std::optional<std::string_view> port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    const std::string_view after = close == std::string_view::npos ? "" : authority.substr(close + 1);
    if (close == std::string_view::npos || (!after.empty() && after.front() != ':')) {
      throw NetError("invalid https address for " + target.authority);
    }
    target.host = std::string(authority.substr(1, close - 1));
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (port) {
    unsigned number = 0;
    const char* end = port->data() + port->size();
    const auto [stop, error] = std::from_chars(port->data(), end, number);
    if (error != std::errc() || stop != end || number < 1 || number > 65535) {
      throw NetError("invalid port in https address for " + target.authority);
    }
    target.port = std::to_string(number);
    target.port_number = static_cast<std::uint16_t>(number);
  }
  if (!target.host.empty() && target.host.back() == '.') target.host.pop_back();  // "example.com." is fully qualified
  if (target.host.empty()) throw NetError("invalid https address: no host");
  error_code not_ip;
  asio::ip::make_address(target.host, not_ip);
  target.ip_literal = !not_ip;
  return target;
}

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

std::string tls_reason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's own reason, without the library and function names Asio appends.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof || ec == asio::error::connection_reset) {
    return "the server closed the connection";
  }
  return ec.message();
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

// Resolution runs on Asio's resolver thread and ignores cancellation slots; the caller waits on a
// timer instead, so a deadline or a cancellation ends the wait at once and the lookup finishes alone.
struct PendingResolve {
  explicit PendingResolve(const asio::any_io_executor& ex)
      : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
  tcp::resolver resolver;
  asio::steady_timer done;
  bool finished = false;
  error_code ec;
  tcp::resolver::results_type results;
};

asio::awaitable<std::vector<tcp::endpoint>> resolve(asio::any_io_executor ex, Target target) {
  if (target.ip_literal) {
    co_return std::vector<tcp::endpoint>{{asio::ip::make_address(target.host), target.port_number}};
  }
  auto pending = std::make_shared<PendingResolve>(ex);
  {
    // Asio starts its resolver thread on the first lookup, and a new thread takes the starting
    // thread's signal mask. With every signal blocked there, an interrupt always goes to the daemon's
    // own thread, also while the loop is torn down and the thread is joined (a lookup in flight).
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    pending->resolver.async_resolve(target.host, target.port,
                                    [pending](const error_code& ec, tcp::resolver::results_type results) {
                                      pending->finished = true;
                                      pending->ec = ec;
                                      pending->results = std::move(results);
                                      pending->done.cancel();
                                    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  co_await pending->done.async_wait(use_tuple);
  if (!pending->finished) {
    pending->resolver.cancel();
    throw_aborted();
  }
  if (pending->ec) throw NetError(fmt::format("could not reach {}: {}", target.authority, pending->ec.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : pending->results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// SNI for names only; the peer is checked against the name, or against the IP address for a literal.
void expect_peer(TlsStream& stream, const Target& target) {
  SSL* handle = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  if (target.ip_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
      throw NetError(fmt::format("secure connection to {} failed: invalid address", target.authority));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(handle, target.host.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size()) != 1) {
      throw NetError(fmt::format("secure connection to {} failed: invalid host name", target.authority));
    }
  }
  stream.set_verify_mode(ssl::verify_peer);
}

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
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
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
  const std::vector<tcp::endpoint> endpoints = co_await resolve(self->ex, target);
  auto conn = std::make_unique<Connection>(self->ex, self->tls);
  auto [connect_error, endpoint] = co_await asio::async_connect(conn->stream.next_layer(), endpoints, use_tuple);
  if (connect_error == asio::error::operation_aborted) throw_aborted();
  if (connect_error) throw NetError(fmt::format("could not reach {}: {}", target.authority, connect_error.message()));
  ++self->opened;
  error_code ignored;
  conn->stream.next_layer().set_option(tcp::no_delay(true), ignored);

  expect_peer(conn->stream, target);
  auto [handshake_error] = co_await conn->stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (handshake_error == asio::error::operation_aborted) throw_aborted();
  if (handshake_error) {
    const long verify = SSL_get_verify_result(conn->stream.native_handle());
    if (verify != X509_V_OK) {
      self->log->debug("certificate of {} refused: {}", target.authority, X509_verify_cert_error_string(verify));
    }
    throw NetError(fmt::format("secure connection to {} failed: {}", target.authority, tls_reason(handshake_error)));
  }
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
