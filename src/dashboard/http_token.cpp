/*
 * Serves the token endpoint: api_token passes the token from a JSON body to the controller, and
 * api_token_options answers the preflight. Checks run in the order origin, controller, body, so a
 * foreign page is refused before its body is parsed.
 */
#include "dashboard/http_token.h"

#include "dashboard/api_body.h"
#include "dashboard/controller.h"
#include "dashboard/http_guard.h"

namespace halvora {
namespace {

using ojson = nlohmann::ordered_json;

// For an Origin outside the broker's domain cors_headers is empty, and the response passes through
// unchanged.
HttpResponse with_cors(HttpResponse response, const HttpRequest& request) {
  for (auto& header : cors_headers(request)) response.headers.push_back(std::move(header));
  return response;
}

// The token as text: a string as it is, a missing or null field as empty, anything else as its JSON.
std::string token_text(const ojson& body) {
  auto it = body.find("token");
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

HttpResponse api_token(const HttpRequest& request, int port, Controller* controller) {
  // refuse_request does not judge the Origin on this path, so this test is what turns foreign
  // pages away. A request without an Origin passes.
  if (auto origin = request.header("Origin"); origin && !is_own_origin(*origin, port) && !is_broker_origin(*origin)) {
    return HttpResponse{403, "", {}, ""};
  }
  if (!controller) {
    return with_cors(HttpResponse::json(400, {{"error", "replay mode — no live connection"}}), request);
  }
  const auto body = body_object(request);
  if (!body) return with_cors(body.refusal(), request);
  // A result that holds a value is the error text and becomes a 400; an empty one means success.
  if (auto error = controller->submit_token(token_text(*body))) {
    return with_cors(HttpResponse::json(400, {{"error", *error}}), request);
  }
  return with_cors(HttpResponse::json(200, {{"ok", true}}), request);
}

HttpResponse api_token_options(const HttpRequest& request) { return with_cors(HttpResponse{204, "", {}, ""}, request); }

}  // namespace halvora
