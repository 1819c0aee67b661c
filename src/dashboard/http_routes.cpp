/*
 * Implements the plain request and reply records and the route table that the network layer and
 * the handlers share. RouteTable::find yields either a pointer to a stored handler or the status,
 * 404 or 405, from which the listener builds its reply.
 */
#include <algorithm>
#include <cctype>

#include "dashboard/http_types.h"

namespace halvora {

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal takes no end for b and would read
  // past a shorter one. The casts are needed because tolower is undefined for negative char values
  // other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

template <typename Headers>
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

HttpResponse HttpResponse::json(int status, const nlohmann::ordered_json& body) {
  // Replacement characters rather than an exception: a reply must always go out.
  return HttpResponse{status, "application/json", {}, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

HttpResponse HttpResponse::text(int status, std::string body) {
  return HttpResponse{status, "text/plain; charset=utf-8", {}, std::move(body)};
}

void RouteTable::add(std::string method, std::string path, HttpHandler handler) {
  // Creates an empty method list the first time a path is seen.
  auto& methods = routes_[std::move(path)];
  for (auto& [m, h] : methods) {
    if (m == method) {
      h = std::move(handler);
      return;
    }
  }
  methods.emplace_back(std::move(method), std::move(handler));
}

RouteTable::Match RouteTable::find(std::string_view method, std::string_view path) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) return Match{nullptr, 404, {}};
  // Only the lookup changes; the caller still sees HEAD in the request and drops the body itself.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  std::string allow;
  for (const auto& [m, h] : it->second) {
    // The pointer leads into the table: a later add for the same path may move or replace the
    // handler, so the listener copies it before running it.
    if (m == wanted) return Match{&h, 200, {}};
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  // Methods appear in the order they were registered: a path with GET and POST, asked for DELETE,
  // gives "GET, POST".
  return Match{nullptr, 405, allow};
}

}  // namespace halvora
