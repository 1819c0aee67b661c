/*
 * Parses a request body into a JSON object, measuring the nesting on the raw text first so that a
 * body that is too deep is never parsed; refusal words its reply by that recorded result.
 */
#include "dashboard/api_body.h"

#include <fmt/format.h>

namespace halvora {

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

BodyObject::BodyObject(const HttpRequest& request) {
  if (nested_deeper_than(request.body, MAX_BODY_DEPTH)) {
    too_deep_ = true;
    return;
  }
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  // Valid JSON that is no object, such as [1], is handled like malformed text: object_ is not
  // assigned.
  if (!body.is_discarded() && body.is_object()) object_ = std::move(body);
}

HttpResponse BodyObject::refusal() const {
  if (too_deep_) {
    return error_reply(400, fmt::format("invalid JSON — nested more than {} levels deep", MAX_BODY_DEPTH));
  }
  return invalid_json_reply();
}

}  // namespace halvora
