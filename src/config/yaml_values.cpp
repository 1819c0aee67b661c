/*
 * Converts yaml-cpp nodes to C++ values, JSON and readable text. kind_of decides the type of a
 * scalar for both literal and to_json, so the two agree on what is a flag, a number or text.
 * to_number, to_whole and to_flag take a Member, such as member returns, and throw ValueError with
 * its line when the value does not fit. Aliases can repeat a node many times, so literal is
 * bounded by a text budget and to_json by a node count.
 */
#include "config/yaml_values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace halvora::yaml_values {
namespace {

enum class Kind { Null, Flag, Whole, Decimal, Text };

constexpr std::array<std::string_view, 9> YES = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
constexpr std::array<std::string_view, 9> NO = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};

bool one_of(std::string_view s, const std::array<std::string_view, 9>& set) {
  for (auto v : set) {
    if (v == s) return true;
  }
  return false;
}

std::string_view trim_view(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_whole_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A plain (unquoted, untagged) scalar takes the type its text suggests; anything else is text.
Kind kind_of(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return Kind::Null;
  if (!node.IsScalar()) return Kind::Text;
  // yaml-cpp gives a plain untagged scalar the tag "?" and a quoted one "!", so a quoted '20'
  // stays text while a bare 20 goes on to be typed.
  if (node.Tag() != "?") return Kind::Text;
  const std::string& s = node.Scalar();
  if (one_of(s, YES) || one_of(s, NO)) return Kind::Flag;
  if (is_whole_text(s)) return Kind::Whole;
  // parse_number decides whether the text is a valid number: 1e3 and .5 pass, while 1.2.3 does
  // not, because parsing stops at the second point.
  if (parse_number(s) && s.find_first_of(".eE") != std::string::npos) return Kind::Decimal;
  return Kind::Text;
}

std::string quote(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double one, as in "it's";
  // with both present, single quotes are used and the inner ones escaped.
  const char q = (has_single && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == q) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

constexpr std::size_t LITERAL_BUDGET = 400;

// Writes the literal form into out, stopping once the budget is spent (aliases can make an item huge).
void write_literal(const YAML::Node& node, std::string& out) {
  // The size may pass the budget before this stops the walk, and literal relies on that: a size
  // above the budget is its sign to cut the text and add the dots.
  if (out.size() > LITERAL_BUDGET) return;
  if (node.IsMap()) {
    out += '{';
    bool first = true;
    for (const auto& kv : node) {
      if (out.size() > LITERAL_BUDGET) return;
      if (!first) out += ", ";
      first = false;
      write_literal(kv.first, out);
      out += ": ";
      write_literal(kv.second, out);
    }
    out += '}';
    return;
  }
  if (node.IsSequence()) {
    out += '[';
    bool first = true;
    for (const auto& item : node) {
      if (out.size() > LITERAL_BUDGET) return;
      if (!first) out += ", ";
      first = false;
      write_literal(item, out);
    }
    out += ']';
    return;
  }
  switch (kind_of(node)) {
    case Kind::Null: out += "None"; break;
    case Kind::Flag: out += one_of(node.Scalar(), YES) ? "True" : "False"; break;
    case Kind::Whole:
    case Kind::Decimal: out += node.Scalar(); break;
    case Kind::Text: out += quote(node.Scalar()); break;
  }
}

}  // namespace

std::optional<int> line_of(const YAML::Node& node) {
  if (!node.IsDefined()) return std::nullopt;
  auto mark = node.Mark();
  if (mark.is_null() || mark.line < 0) return std::nullopt;
  // yaml-cpp counts lines from 0.
  return mark.line + 1;
}

Member member(const YAML::Node& map, std::string_view key) {
  if (!map.IsDefined() || !map.IsMap()) return {};
  for (const auto& kv : map) {
    // Pairs are walked in order, so the first match wins when a key is repeated.
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return {kv.second, line_of(kv.first)};
  }
  return {};
}

std::optional<double> parse_number(std::string_view text) {
  auto s = trim_view(text);
  if (!s.empty() && s[0] == '+') {
    // from_chars takes no leading plus, so it is dropped here; the sign test after it keeps "+-4"
    // from being read as -4.
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  // Only decimal digits, a point and an exponent: from_chars would also take "inf" and "nan".
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test refuses text that only starts as a number, such as "1-2"; an exponent too large
  // for a double, such as 1e999, fails through ec.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string literal(const YAML::Node& node) {
  std::string out;
  write_literal(node, out);
  if (out.size() > LITERAL_BUDGET) {
    out.resize(LITERAL_BUDGET);
    out += "...";
  }
  return out;
}

std::string to_text(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return {};
  if (node.IsScalar()) return node.Scalar();
  return literal(node);
}

double to_number(const Member& m, std::string_view key) {
  if (m.empty()) throw ValueError(m.line, fmt::format("{} is empty; a number is needed", key));
  const auto& node = m.value;
  if (node.IsScalar() && kind_of(node) != Kind::Flag) {
    if (auto v = parse_number(node.Scalar())) return *v;
  }
  throw ValueError(m.line, fmt::format("{}: {} is not a number", key, literal(node)));
}

int to_whole(const Member& m, std::string_view key) {
  double whole = std::trunc(to_number(m, key));
  // The range is checked before the cast, since converting a double outside the int range is
  // undefined behaviour. Truncation comes first, so 2147483647.5 still fits.
  if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max()) {
    throw ValueError(m.line, fmt::format("{}: {} is out of range", key, literal(m.value)));
  }
  return static_cast<int>(whole);
}

bool to_flag(const Member& m, std::string_view key) {
  if (m.empty()) return false;
  const auto& node = m.value;
  if (node.IsScalar()) {
    // Quoted "false" means false too: the trader's intent, not the quoting, decides.
    const std::string& s = node.Scalar();
    if (one_of(s, YES)) return true;
    if (one_of(s, NO) || trim_view(s).empty()) return false;
    // Numbers are tried last: 0 and 0.0 mean no, while 0.5 counts as yes.
    if (auto v = parse_number(s)) return *v != 0;
  }
  throw ValueError(m.line, fmt::format("{}: {} is not a yes/no flag", key, literal(node)));
}

namespace {

nlohmann::ordered_json scalar_json(const YAML::Node& node);

// Counts the nodes built, so that aliases repeating aliases cannot make a small file a huge value.
nlohmann::ordered_json counted_json(const YAML::Node& node, std::size_t& left) {
  // left is shared by the whole recursion, so an aliased node costs again at each place it
  // appears. A map or list counts as one item besides its contents; keys are not counted.
  if (left == 0) {
    throw ValueError(line_of(node), fmt::format("a value holds more than {} items (aliases repeating aliases?)",
                                                MAX_VALUE_NODES));
  }
  --left;
  if (node.IsMap()) {
    auto obj = nlohmann::ordered_json::object();
    // Keys become text, so 1 and "1" land on the same entry and the later value replaces the
    // earlier.
    for (const auto& kv : node) obj[to_text(kv.first)] = counted_json(kv.second, left);
    return obj;
  }
  if (node.IsSequence()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& item : node) arr.push_back(counted_json(item, left));
    return arr;
  }
  return scalar_json(node);
}

}  // namespace

nlohmann::ordered_json to_json(const YAML::Node& node) {
  std::size_t left = MAX_VALUE_NODES;
  return counted_json(node, left);
}

namespace {

nlohmann::ordered_json scalar_json(const YAML::Node& node) {
  switch (kind_of(node)) {
    case Kind::Null: return nullptr;
    case Kind::Flag: return one_of(node.Scalar(), YES);
    case Kind::Whole: {
      long long v = 0;
      auto s = std::string_view(node.Scalar());
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc{} && end == s.data() + s.size()) return v;
      // Digits beyond the long long range, such as 9223372036854775808, fall back to a double,
      // which may lose precision.
      if (auto d = parse_number(node.Scalar())) return *d;
      break;  // too long for any number: keep the text
    }
    // kind_of returns Decimal only after parse_number succeeded on this same text, so the result
    // can be dereferenced.
    case Kind::Decimal: return *parse_number(node.Scalar());
    case Kind::Text: break;
  }
  return node.Scalar();
}

}  // namespace

}  // namespace halvora::yaml_values
