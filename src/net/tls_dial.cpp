/*
 * Turns a URL into a checked target and brings a caller's stream to the point where encrypted data
 * can flow. parse_url splits and validates the address, and dial then resolves the host, connects,
 * binds the expected peer identity to the stream and does the handshake, in that order. Network
 * and address failures leave as NetError with text that names the authority, while a cancellation
 * leaves as operation_aborted, so callers can tell the two apart. The TLS context has to go
 * through init_client_tls before streams are built on it, since that is where the trust roots and
 * the lowest protocol version are set.
 */
#include "net/tls_dial.h"

#include <charconv>
#include <memory>
#include <optional>
#include <signal.h>
#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "net/https.h"
#include "platform/log.h"

namespace halvora::net::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Completions arrive as a tuple with the error code in it instead of throwing, so each step can
// sort a cancellation from a real failure and word the latter itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ASCII only and independent of the locale, which is enough for schemes and header names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Resolution runs on Asio's resolver thread and ignores cancellation slots; the caller waits on a
// timer instead, so a deadline or a cancellation ends the wait at once and the lookup finishes alone.
struct PendingResolve {
  // The timer is set to the far end of the clock, so it works as a signal: in practice it ends
  // through cancel(), not by expiring.
  explicit PendingResolve(const asio::any_io_executor& ex)
      : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
  tcp::resolver resolver;
  asio::steady_timer done;
  // Tells the two ways the wait can end apart: true when the lookup delivered a result, still
  // false when the waiting coroutine was cancelled.
  bool finished = false;
  error_code ec;
  tcp::resolver::results_type results;
};

asio::awaitable<std::vector<tcp::endpoint>> resolve(asio::any_io_executor ex, Target target) {
  if (target.ip_literal) {
    co_return std::vector<tcp::endpoint>{{asio::ip::make_address(target.host), target.port_number}};
  }
  // Shared with the completion handler, which may run after this coroutine has gone; the handler's
  // copy keeps the resolver, timer and results alive until then.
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
                                      // Must come after the fields above are filled, because it
                                      // wakes the coroutine that reads them.
                                      pending->done.cancel();
                                    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  // The wait's own error code is no use here, since a finished lookup and a cancelled caller both
  // end it with operation_aborted; the finished flag decides.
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

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

Target parse_url(std::string_view url, std::string_view expected_scheme) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) throw NetError("not an https address");
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  Target target;
  target.authority = std::string(rest.substr(0, authority_end));
  // Credentials in the address would end up in error texts and logs.
  if (target.authority.find('@') != std::string::npos) throw NetError("an https address must not carry credentials");
  if (!iequals(scheme, expected_scheme)) {
    throw NetError(fmt::format("cannot send to {}: only {} addresses are supported, not {}", target.authority,
                               std::string(expected_scheme), std::string(scheme)));
  }

  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  path = path.substr(0, path.find('#'));
  target.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);

  std::string_view authority = target.authority;
  std::optional<std::string_view> port;
  // Brackets keep an IPv6 literal's colons apart from the port's: "[::1]:8443" gives host "::1"
  // and port "8443". After the closing bracket only a colon or the end is accepted.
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
    // The whole text must be a number from 1 to 65535, so "host:", "host:80a" and "host:70000" are
    // all refused. Without a port, the target keeps its default one.
    if (error != std::errc() || stop != end || number < 1 || number > 65535) {
      throw NetError("invalid port in https address for " + target.authority);
    }
    target.port = std::to_string(number);
    target.port_number = static_cast<std::uint16_t>(number);
  }
  if (!target.host.empty() && target.host.back() == '.') target.host.pop_back();  // "example.com." is fully qualified
  if (target.host.empty()) throw NetError("invalid https address: no host");
  // The address parser decides what counts as a literal; its error only means that the host is a
  // name. This flag later skips the lookup and selects the kind of certificate check.
  error_code not_ip;
  asio::ip::make_address(target.host, not_ip);
  target.ip_literal = !not_ip;
  return target;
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

void init_client_tls(ssl::context& tls) {
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
}

asio::awaitable<void> dial(TlsStream& stream, const Target& target) {
  const std::vector<tcp::endpoint> endpoints = co_await resolve(stream.get_executor(), target);
  // Tries the endpoints in the resolver's order until one accepts; the error is reported only when
  // none did.
  auto [connect_error, endpoint] = co_await asio::async_connect(stream.next_layer(), endpoints, use_tuple);
  if (connect_error == asio::error::operation_aborted) throw_aborted();
  if (connect_error) throw NetError(fmt::format("could not reach {}: {}", target.authority, connect_error.message()));
  error_code ignored;
  // Sends small writes without delay. A failure here costs only latency, so it doesn't end the
  // dial.
  stream.next_layer().set_option(tcp::no_delay(true), ignored);

  // Has to precede the handshake, because the certificate is checked against this name or address
  // while the handshake runs.
  expect_peer(stream, target);
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (handshake_error == asio::error::operation_aborted) throw_aborted();
  if (handshake_error) {
    // The handshake error only says that verification failed; the verify result holds the exact
    // cause, such as an expired certificate, and goes to the debug log.
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) {
      get_logger("kestrin.net")->debug("certificate of {} refused: {}", target.authority,
                                       X509_verify_cert_error_string(verify));
    }
    throw NetError(fmt::format("secure connection to {} failed: {}", target.authority, tls_reason(handshake_error)));
  }
}

}  // namespace halvora::net::detail
