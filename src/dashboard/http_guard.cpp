/*
 * Decides from a request's Host, Origin, method and path whether it may be served, and builds the
 * CORS headers for the broker's pages. refuse_request checks Host before Origin, so a missing or
 * own Origin does not excuse a foreign Host. It lets the token path through whatever the Origin,
 * because api_token applies its own origin rule.
 */
#include "dashboard/http_guard.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace halvora {
namespace {

constexpr std::array<std::string_view, 3> LOOPBACK_NAMES = {"127.0.0.1", "localhost", "[::1]"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

bool is_own_host(std::string_view host, int port) {
  const std::string h = lower(host);
  const std::string with_port = ":" + std::to_string(port);
  for (std::string_view name : LOOPBACK_NAMES) {
    // The whole string must match: with port 8080, "LocalHost:8080" passes after lower-casing,
    // while "localhost" and "localhost:80801" fail.
    if (h == std::string(name) + with_port) return true;
    // Clients leave the default HTTP port out of Host and Origin.
    if (port == 80 && h == name) return true;
  }
  return false;
}

bool is_own_origin(std::string_view origin, int port) {
  constexpr std::string_view SCHEME = "http://";
  if (origin.size() <= SCHEME.size() || !iequals(origin.substr(0, SCHEME.size()), SCHEME)) return false;
  return is_own_host(origin.substr(SCHEME.size()), port);
}

std::string origin_host(std::string_view origin) {
  if (auto scheme_end = origin.find("://"); scheme_end != std::string_view::npos) {
    origin.remove_prefix(scheme_end + 3);
  }
  origin = origin.substr(0, origin.find('/'));
  origin = origin.substr(0, origin.find(':'));
  return lower(origin);
}

bool is_broker_origin(std::string_view origin) {
  const std::string host = origin_host(origin);
  // The leading dot makes the match start at a label boundary, so a longer name that merely ends
  // in the same letters fails. The host is lower-cased but the domain is not, so a configured
  // domain must be lower case.
  const std::string suffix = "." + std::string(BROKER_WEB_DOMAIN);
  return host == BROKER_WEB_DOMAIN ||
         (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::optional<HttpResponse> refuse_request(const HttpRequest& request, int port, bool upgrade) {
  auto host = request.header("Host");
  if (!host || !is_own_host(*host, port)) return HttpResponse::text(403, "unknown host\n");
  auto origin = request.header("Origin");
  if (!origin || is_own_origin(*origin, port)) return std::nullopt;
  const std::string path = request.path();
  // An upgrade arrives as a GET, which changes_state does not count, so it is tested separately.
  if (upgrade || (changes_state(request.method) && path != TOKEN_PATH)) {
    return HttpResponse::text(403, "foreign origin\n");
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> cors_headers(const HttpRequest& request) {
  const std::string origin = request.header("Origin").value_or("");
  if (!is_broker_origin(origin)) return {};
  return {{"Access-Control-Allow-Origin", origin},
          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Vary", "Origin"}};
}

}  // namespace halvora
