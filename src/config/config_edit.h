#pragma once
// Writing settings back into the trader's hand-edited config.yaml without re-serializing it: scalar
// settings are rewritten line by line in place (indentation and trailing comments kept), whole
// sections are swapped as blocks of text. Also the account rule override file beside it.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.h"

namespace halvora {

/// One value written into config.yaml: a flag, a number or text.
class YamlValue {
 public:
  YamlValue(bool flag) : value_(flag) {}
  YamlValue(int number) : value_(static_cast<double>(number)) {}
  YamlValue(long long number) : value_(static_cast<double>(number)) {}
  YamlValue(double number) : value_(number) {}
  YamlValue(std::string text) : value_(std::move(text)) {}
  YamlValue(const char* text) : value_(std::string(text)) {}

  /// The value as it stands in the file (see yaml_val).
  std::string form() const;

 private:
  std::variant<bool, double, std::string> value_;
};

/// Settings to rewrite: key name -> new value, in the order given.
using ConfigChanges = std::vector<std::pair<std::string, YamlValue>>;

/// "true" / "false".
std::string yaml_flag(bool flag);
/// A number without a fractional part as a whole number (300, not 300.0), any other in the shortest
/// decimal form that reads back as the same number (812.5). Throws std::invalid_argument when not finite.
std::string yaml_number(double number);
/// Text as a YAML value: the plain form when it reads back as the same text (not as null, a flag or a
/// number), else double-quoted with \\, \" and control characters escaped.
std::string yaml_text(std::string_view text);
/// Text as a YAML mapping key, by the same rule.
std::string yaml_key_text(std::string_view text);
/// Text always double-quoted, escaped as in yaml_text.
std::string yaml_quoted(std::string_view text);

/// What the line rewriter made of a text: the new text, the keys it found no line for (sorted) and the
/// lines it rewrote (0-based).
struct LineRewrite {
  std::string text;
  std::vector<std::string> missing;
  std::vector<std::size_t> lines;
};

/// Rewrites every indented `key: value` line whose key is in `changed` to the new value, keeping its
/// indentation and trailing comment exactly; top-level keys are never touched. Every line keeps its own
/// line end; the text ends with a line feed.
LineRewrite rewrite_setting_lines(std::string_view text, const ConfigChanges& changed);

/// rewrite_setting_lines, read back before it counts: throws std::runtime_error saying why unless both
/// texts read as YAML, every rewritten line is a setting's own key line, and the new text reads as the
/// old with exactly those settings changed, each to its new value. A line looks like a setting where it
/// is not one inside a value that spans lines (a quoted text continued, a `|` block).
LineRewrite checked_setting_lines(std::string_view text, const ConfigChanges& changed);

/// The text with the top-level `key: value` line set to the new value, keeping the key line's trailing
/// comment and every other line (comments above it included); a body indented under the key goes with
/// the old value. Appended at the end, after a blank line, when the text has no such key. Throws
/// std::runtime_error when the result would not read as YAML with `key` holding exactly the new value.
std::string rewrite_top_level_text(std::string_view text, std::string_view key, const YamlValue& value);

/// rewrite_top_level_text on cfg.source_path, written atomically. False without a path, when the file
/// does not exist, or on any failure (a warning "could not persist <key>: ..." says why).
bool persist_top_level(const Config& cfg, std::string_view key, const YamlValue& value);

/// The line rewriter, read back (checked_setting_lines), on cfg.source_path. False without a path, when
/// some key matched no line (a warning names them; the lines that matched are written), or when reading,
/// the read-back or writing fails (a warning says why; nothing is written).
bool persist_config(const Config& cfg, const ConfigChanges& changed);

}  // namespace halvora
