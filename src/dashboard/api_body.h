#pragma once
// Reading the JSON bodies of the control and settings endpoints. Bodies are read as JSON whatever
// their content type says.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dashboard/http_types.h"

namespace halvora {

/// Arrays and objects one inside another a body may hold. No endpoint needs more than a few levels,
/// and copying or writing out a value goes one call deeper per level: a body of nothing but "[" fits
/// the size limit yet would run out of a small thread's stack.
inline constexpr std::size_t MAX_BODY_DEPTH = 32;

/// Whether the JSON text opens more than `limit` arrays or objects inside one another (brackets inside
/// strings do not count). Judged on the text alone, before any parsing.
bool nested_deeper_than(std::string_view text, std::size_t limit);

/// A request body read as a JSON object, or why it could not be.
class BodyObject {
 public:
  explicit BodyObject(const HttpRequest& request);

  explicit operator bool() const { return object_.has_value(); }
  const nlohmann::ordered_json& operator*() const { return *object_; }
  const nlohmann::ordered_json* operator->() const { return &*object_; }
  /// The object, or `fallback` when the body is not JSON or not an object.
  nlohmann::ordered_json value_or(nlohmann::ordered_json fallback) const {
    return object_ ? *object_ : std::move(fallback);
  }
  /// Nested past MAX_BODY_DEPTH: refused even where an unreadable body would count as empty.
  bool too_deep() const { return too_deep_; }
  /// The 400 reply to a body that could not be read.
  HttpResponse refusal() const;

 private:
  std::optional<nlohmann::ordered_json> object_;
  bool too_deep_ = false;
};

/// The body as a JSON object (see BodyObject).
inline BodyObject body_object(const HttpRequest& request) { return BodyObject(request); }

/// The reply to a body an endpoint needs but cannot read.
inline HttpResponse invalid_json_reply() { return HttpResponse::json(400, {{"error", "invalid JSON"}}); }

/// An endpoint's error reply: one `error` member.
inline HttpResponse error_reply(int status, std::string_view text) {
  return HttpResponse::json(status, {{"error", text}});
}

}  // namespace halvora
