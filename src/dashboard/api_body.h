#pragma once
// Reading the JSON bodies of the control and settings endpoints. Bodies are read as JSON whatever
// their content type says.

#include <optional>

#include <nlohmann/json.hpp>

#include "dashboard/http_types.h"

namespace halvora {

/// The body as a JSON object, or nothing when it is not JSON or not an object.
inline std::optional<nlohmann::ordered_json> body_object(const HttpRequest& request) {
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

/// The reply to a body an endpoint needs but cannot read.
inline HttpResponse invalid_json_reply() { return HttpResponse::json(400, {{"error", "invalid JSON"}}); }

/// An endpoint's error reply: one `error` member.
inline HttpResponse error_reply(int status, std::string_view text) {
  return HttpResponse::json(status, {{"error", text}});
}

}  // namespace halvora
