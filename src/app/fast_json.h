#pragma once
// A fast reader for replay fixtures. Long fixtures are read twice (checked whole, then played frame by
// frame), and the JSON library's own reader spends most of a fast replay on reading; Boost.JSON's
// reader is many times quicker. It only ever answers what the library would: where it has any doubt
// (text it refuses, a number out of range, nesting too deep) it says so and the caller asks the
// library, whose answers and error texts stay the ones that count.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvora::fast_json {

/// What a value is, as far as the fixture checks go.
enum class Kind { null, boolean, number, text, object, array };

/// Parse events in document order; `text` is the whole string for Kind::text (else empty).
class Events {
 public:
  virtual ~Events() = default;
  virtual void value(Kind kind, std::string_view text) = 0;  // a scalar, or the start of a container
  virtual void key(std::string_view key) = 0;
  virtual void end_object() = 0;
  virtual void end_array() = 0;
};

/// Walks the whole text; false when the fast reader refuses it (the events seen so far then mean
/// nothing, and the library must be asked).
bool walk(std::string_view text, Events& events);

/// The value nlohmann::json::parse(text) gives, or nothing when the fast reader cannot vouch for it.
std::optional<nlohmann::json> parse(std::string_view text);

}  // namespace halvora::fast_json
