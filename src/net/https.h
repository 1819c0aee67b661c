#pragma once
// The one HTTPS client of the program (broker, push notifier, AI coach, update check). Beast and
// OpenSSL stay inside https.cpp; callers see plain requests, answers and user-worded errors.
//
// Every exchange has a deadline on the whole of it (resolve, connect, handshake, write, read).
// Server certificates are verified against OpenSSL's default roots (SSL_CERT_FILE / SSL_CERT_DIR
// can add or replace them), chain and host name (or IP address for a literal host).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace halvora::net {

/// A network failure worded for a person: "could not reach demo.tradovateapi.com: Connection
/// refused", "demo.tradovateapi.com did not answer within 15s", "secure connection to
/// demo.tradovateapi.com failed: certificate verify failed". Never carries a request header.
class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  /// "https://host[:port]/path[?query]"; only https is spoken.
  std::string url;
  /// Sent as given (besides Host, User-Agent, Content-Length, which the client sets).
  Headers headers;
  std::string body;

  static Request get(std::string url);
  /// A POST whose body is the JSON text, with "Content-Type: application/json".
  static Request post_json(std::string url, const nlohmann::json& body);
  /// Adds "Authorization: Bearer <token>".
  Request& bearer(std::string_view token);
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  /// The first header of that name, case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  /// The whole exchange, connection included.
  std::chrono::milliseconds deadline{std::chrono::seconds(15)};
  std::string user_agent = "Halvora";
  /// A longer answer body fails the exchange.
  std::size_t max_body = 8 * 1024 * 1024;
  /// Idle kept-alive connections held per host:port.
  std::size_t max_idle_per_host = 4;
};

/// One client session. Lives on one executor's thread; every member is called from it. Concurrent
/// send() calls are fine (each uses its own connection). Destroying the client while exchanges run
/// is safe: they finish or fail on their own.
class HttpsClient {
 public:
  explicit HttpsClient(boost::asio::any_io_executor ex, ClientOptions options = {});
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;
  ~HttpsClient();

  /// One exchange. Reuses an idle kept-alive connection to the same host and port when there is
  /// one (and retries a GET or HEAD once on a fresh connection when a reused one turns out closed
  /// before any answer byte; other methods are never sent twice). Throws NetError on any network, TLS, deadline or protocol failure; a
  /// cancellation of the awaiting coroutine ends the exchange at once with
  /// boost::system::system_error (operation_aborted). Any HTTP status is an answer, not an error.
  boost::asio::awaitable<Response> send(Request request);

  /// Closes the idle connections; exchanges in flight finish on their own.
  void close();

  /// Connections opened so far (for tests and the request-rate figures).
  std::size_t connections_opened() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvora::net
