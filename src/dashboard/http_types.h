#pragma once
// The dashboard's requests and replies as plain records, and the table of routes. The network layer
// (http_listener.cpp) converts to and from the wire; handlers never see a socket.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace halvora {

/// Bodies larger than this are refused before a handler runs.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

struct HttpRequest {
  std::string method;  // upper case as sent: "GET", "POST", ...
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The target without its query string.
  std::string path() const;
  /// The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // none when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// A JSON reply ("application/json").
  static HttpResponse json(int status, const nlohmann::ordered_json& body);
  /// A short plain-text reply, for refusals outside the JSON API.
  static HttpResponse text(int status, std::string body);
  /// The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

/// Handlers run on the event loop's thread and may wait (a child process, a file).
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&)>;

/// Routes keyed by path, each with its methods: an unknown path is 404, a known path with another
/// method 405 with an Allow header.
class RouteTable {
 public:
  /// Registers method + path; a second registration of the same pair replaces the first.
  void add(std::string method, std::string path, HttpHandler handler);

  struct Match {
    const HttpHandler* handler = nullptr;  // set when the route exists
    int status = 200;                      // 404 or 405 when no handler
    std::string allow;                     // methods of the path, for 405
  };
  /// HEAD finds the GET handler of a path (the reply then goes without its body).
  Match find(std::string_view method, std::string_view path) const;

 private:
  std::map<std::string, std::vector<std::pair<std::string, HttpHandler>>, std::less<>> routes_;
};

/// Case-insensitive ASCII comparison, as HTTP names want.
bool iequals(std::string_view a, std::string_view b);

}  // namespace halvora
