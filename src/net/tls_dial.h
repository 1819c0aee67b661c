#pragma once
// The TLS side shared by the HTTPS client and the WebSocket client: reading an address, the client
// TLS settings, the name lookup and the verified handshake. Internal to src/net; it pulls in Asio's
// TLS headers, so only the two clients' own files include it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace halvora::net::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

bool iequals(std::string_view a, std::string_view b);
[[noreturn]] void throw_aborted();

// Where an address points. `authority` is the host as the address spells it (with the port when one
// was given): it names the server in every error text and goes out as the Host header.
struct Target {
  std::string authority;
  std::string host;  // without IPv6 brackets
  std::string port = "443";
  std::uint16_t port_number = 443;
  std::string path;  // "/..." with the query, without the fragment
  bool ip_literal = false;

  std::string pool_key() const { return host + "|" + port; }
};

/// Reads "<scheme>://host[:port]/path"; the scheme must be the one given ("https" or "wss"). Throws
/// NetError worded for a person.
Target parse_url(std::string_view url, std::string_view scheme = "https");

/// Chain and host name verified against the default roots, TLS 1.2 at least.
void init_client_tls(boost::asio::ssl::context& tls);

/// OpenSSL's reason for a TLS failure, or the error's own text.
std::string tls_reason(const boost::system::error_code& ec);

/// Looks the host up, connects and makes the verified TLS handshake. Throws NetError, or
/// operation_aborted when the awaiting coroutine is cancelled. Has no deadline of its own.
boost::asio::awaitable<void> dial(TlsStream& stream, const Target& target);

}  // namespace halvora::net::detail
