#pragma once
// Who may talk to the loopback dashboard. Binding to 127.0.0.1 keeps other machines out, but a web
// page in the trader's own browser can still reach loopback: a foreign Host (DNS rebinding) is
// refused, and so is a WebSocket upgrade or a state-changing request from a foreign page.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dashboard/http_types.h"

namespace halvora {

/// The broker's web-trading domain: it and its subdomains may post a token to the dashboard.
#ifdef HALVORA_BROKER_WEB_DOMAIN
inline constexpr std::string_view BROKER_WEB_DOMAIN = HALVORA_BROKER_WEB_DOMAIN;
#else
inline constexpr std::string_view BROKER_WEB_DOMAIN = "tradovate.com";
#endif

/// The path of the token endpoint, which keeps its own origin rule.
inline constexpr std::string_view TOKEN_PATH = "/api/token";
/// The WebSocket path.
inline constexpr std::string_view WS_PATH = "/ws";

/// A Host header naming this server: 127.0.0.1, localhost or [::1] with the port (case-insensitive;
/// the port may be left out only when it is 80).
bool is_own_host(std::string_view host, int port);
/// An Origin of the dashboard's own pages: "http://" and an own host with the port.
bool is_own_origin(std::string_view origin, int port);
/// The host part of an Origin: after "://" (the whole value without one), up to the first "/" and then
/// the first ":", lower-cased.
std::string origin_host(std::string_view origin);
/// An Origin on the broker web domain or one of its subdomains.
bool is_broker_origin(std::string_view origin);

/// The refusal for a request that must not be served, or nothing. `upgrade` tells a WebSocket upgrade.
std::optional<HttpResponse> refuse_request(const HttpRequest& request, int port, bool upgrade);

/// The CORS headers for a token request: echo of a broker Origin, else none.
std::vector<std::pair<std::string, std::string>> cors_headers(const HttpRequest& request);

}  // namespace halvora
