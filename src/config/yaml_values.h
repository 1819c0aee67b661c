#pragma once
// How the loader reads YAML values: plain scalars typed the way a hand-written YAML file means them
// (yes/no flags, numbers, null), items shown back to the trader in a readable literal form.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace halvora::yaml_values {

/// A value that cannot become what its key needs; the text names the key and the value.
class ValueError : public std::runtime_error {
 public:
  ValueError(std::optional<int> line, const std::string& message) : std::runtime_error(message), line_(line) {}
  /// 1-based line of the value in the file, when known.
  std::optional<int> line() const { return line_; }

 private:
  std::optional<int> line_;
};

/// 1-based line of the node in its file, when the node came from the file.
std::optional<int> line_of(const YAML::Node& node);

/// One member of a mapping: its value (undefined when absent) and the line of its key, which is the
/// line to point at (an empty value has no place of its own in the file).
struct Member {
  YAML::Node value{YAML::NodeType::Undefined};
  std::optional<int> line;
  bool present() const { return value.IsDefined(); }
  bool empty() const { return !value.IsDefined() || value.IsNull(); }
};

/// The member named `key` of a mapping (absent when the node is no mapping or lacks it).
Member member(const YAML::Node& map, std::string_view key);

/// The item in a Python-like literal form: {'name': 'x', 'days': ['Funday']}, 'NQ', 20, True, None.
/// Quoted scalars are text; plain ones read as null, flag, whole or decimal number when they look it.
/// Very large items are cut short with "...".
std::string literal(const YAML::Node& node);

/// Text of a scalar as written (null reads as empty, a list or mapping as its literal form).
std::string to_text(const YAML::Node& node);

/// A finite number; `key` names the setting in the error ("rules.max_contracts").
double to_number(const Member& m, std::string_view key);

/// A whole number: a fraction keeps its whole part (toward zero); beyond the int range is an error.
int to_whole(const Member& m, std::string_view key);

/// A yes/no flag: YAML booleans (true/false, yes/no, on/off), numbers (non-zero is yes), empty is no.
bool to_flag(const Member& m, std::string_view key);

/// More items than any hand-written configuration holds in one value.
inline constexpr std::size_t MAX_VALUE_NODES = 100000;

/// The value as JSON: mappings become objects (keys as text), lists arrays, scalars typed as above.
/// Throws ValueError when it would hold more than MAX_VALUE_NODES items: a few lines of aliases that
/// repeat aliases stand for a value too large to build.
nlohmann::ordered_json to_json(const YAML::Node& node);

/// Parses decimal number text ("500", "-2.5", "1e3", " +4 "); nothing for anything else or non-finite.
std::optional<double> parse_number(std::string_view text);

}  // namespace halvora::yaml_values
