/*
 * Handles YAML as raw text lines, without parsing it. split cuts the text so that join gives back
 * exactly the same bytes, and the searches work on line indexes and leading spaces. An index found
 * by find_key can be passed to body_end and lead_start to get the key's block, from the comments
 * above it to its last content line. Indexes hold only until lines are inserted or removed before
 * them.
 */
#include "config/yaml_lines.h"

#include <algorithm>

namespace halvora::yaml_lines {

Lines split(std::string_view text) {
  Lines out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // The line feed stays with its line, so "a\nb" gives "a\n" and "b", and a text ending in a
    // line feed gets no empty last line.
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    out.emplace_back(text.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

std::string join(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

bool is_comment(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r\n\v\f");
  return first != std::string_view::npos && line[first] == '#';
}

bool is_ended(std::string_view line) { return !line.empty() && line.back() == '\n'; }

long find_key(const Lines& lines, std::string_view key, std::size_t indent, std::size_t lo, std::size_t hi) {
  const std::size_t end = std::min(hi, lines.size());
  for (std::size_t i = lo; i < end; ++i) {
    const std::string_view line = lines[i];
    if (is_blank(line) || is_comment(line)) continue;
    if (indent_of(line) != indent) continue;
    const std::string_view rest = line.substr(indent);
    // The size test keeps rest[key.size()] in range, and the colon test stops "rules" from
    // matching "rules_extra:".
    if (rest.size() > key.size() && rest.substr(0, key.size()) == key && rest[key.size()] == ':') {
      return static_cast<long>(i);
    }
  }
  return -1;
}

std::size_t body_end(const Lines& lines, std::size_t idx, std::size_t indent) {
  std::size_t j = idx + 1;
  while (j < lines.size() && (is_blank(lines[j]) || is_comment(lines[j]) || indent_of(lines[j]) > indent)) ++j;
  while (j > idx + 1 && (is_blank(lines[j - 1]) || is_comment(lines[j - 1]))) --j;
  return j;
}

std::size_t lead_start(const Lines& lines, std::size_t idx) {
  std::size_t i = idx;
  while (i > 0 && is_comment(lines[i - 1])) --i;
  return i;
}

long first_content_indent(const Lines& lines, std::size_t lo, std::size_t hi) {
  for (std::size_t i = lo; i < std::min(hi, lines.size()); ++i) {
    if (!is_blank(lines[i]) && !is_comment(lines[i])) return static_cast<long>(indent_of(lines[i]));
  }
  return -1;
}

}  // namespace halvora::yaml_lines
