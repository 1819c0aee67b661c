// The dashboard's front door: a request's bytes as they arrive on a connection, read with the
// listener's parser and limits, the Host/Origin guard, the route table with the program's own routes,
// and the token endpoint (the one handler a foreign page may reach). Whatever passes the guard must
// name this server, and a state-changing request from a page must come from the dashboard itself.


#include "dashboard/control_api.h"
#include "dashboard/controller.h"
#include "dashboard/http_guard.h"
#include "dashboard/http_listener.h"
#include "dashboard/http_token.h"
#include "dashboard/http_types.h"
#include "dashboard/server.h"
#include "dashboard/settings_api.h"
#include "engine/engine.h"
#include "fuzz_support.h"

using namespace halvora;

namespace {

constexpr int PORT = 4741;

// Takes any token; what the live link does with one is not this target's business.
class AcceptingController final : public Controller {
 public:
  std::string status() const override { return "waiting_token"; }
  std::string detail() const override { return ""; }
  std::optional<std::string> submit_token(std::string_view) override { return std::nullopt; }
  void log_out() override {}
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool names_this_server(std::string_view host) {
  const std::string h = lower(host);
  return h == "127.0.0.1:4741" || h == "localhost:4741" || h == "[::1]:4741";
}

struct Rig {
  Rig() : engine(cfg), server(engine, cfg, "live") {
    add_control_routes(routes, server);
    add_settings_routes(routes, std::make_shared<SettingsContext>(SettingsContext{cfg, engine, [] {}, voices}));
    routes.add("GET", "/", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse{}; });
    routes.add("GET", std::string(WS_PATH),
               [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse{}; });
  }
  Config cfg;
  Engine engine;
  UIServer server;
  VoiceCheck voices;
  RouteTable routes;
  AcceptingController controller;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  const WireRead read = read_request(fuzz::as_text(data, size));
  if (read.refusal) reply_bytes(*read.refusal, 11, false, false);
  if (!read.request) return 0;
  const HttpRequest& request = *read.request;

  if (auto refusal = refuse_request(request, PORT, read.upgrade)) {
    reply_bytes(*refusal, read.version, false, false);
    return 0;
  }
  const auto host = request.header("Host");
  if (!host || !names_this_server(*host)) __builtin_trap();
  const auto origin = request.header("Origin");
  const bool reads_only = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
  if (origin && (read.upgrade || (!reads_only && request.path() != TOKEN_PATH))) {
    if (!names_this_server(lower(*origin).starts_with("http://") ? origin->substr(7) : std::string())) __builtin_trap();
  }
  cors_headers(request);

  const std::string path = request.path();
  const RouteTable::Match match = rig.routes.find(request.method, path);
  HttpResponse reply;
  if (path == TOKEN_PATH && request.method == "POST") {
    reply = api_token(request, PORT, &rig.controller);
  } else if (path == TOKEN_PATH && request.method == "OPTIONS") {
    reply = api_token_options(request);
  } else if (!match.handler) {
    if (match.status != 404 && match.status != 405) __builtin_trap();
    reply = HttpResponse::text(match.status, "");
    if (match.status == 405) reply.headers.emplace_back("Allow", match.allow);
  }
  reply_bytes(std::move(reply), read.version, read.keep_alive, request.method == "HEAD");
  return 0;
}
