/*
 * Sorts one line of an env file into blank, comment, assignment or other, testing in that order.
 * Leading blanks are dropped first, and an assignment is tried behind an "export" prefix before
 * the plain form. The name and value handed back are views into the caller's line, so that text
 * must outlive the result.
 */
#include "config/env_file.h"

namespace halvora {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// "NAME =value" read from the start of `s`; nothing when `s` does not begin that way.
bool read_assignment(std::string_view s, EnvLine& out) {
  if (s.empty() || !is_name_start(s.front())) return false;
  std::size_t n = 0;
  while (n < s.size() && is_name_char(s[n])) ++n;
  const std::string_view name = s.substr(0, n);
  const std::string_view rest = skip_blanks(s.substr(n));
  if (rest.empty() || rest.front() != '=') return false;
  // Written only after the whole form has matched, so a failed try leaves the result as other for
  // the next one.
  out.kind = EnvLine::Kind::assignment;
  out.name = name;
  out.value = rest.substr(1);
  return true;
}

}  // namespace

EnvLine read_env_line(std::string_view line) {
  EnvLine out;
  const std::string_view s = skip_blanks(line);
  // Stays true for an empty view, which returns below, so front() has a character to read.
  bool only_space = true;
  for (char c : s) only_space = only_space && is_space(c);
  if (only_space) {
    out.kind = EnvLine::Kind::blank;
    return out;
  }
  if (s.front() == '#') {
    out.kind = EnvLine::Kind::comment;
    return out;
  }
  constexpr std::string_view EXPORT = "export";
  if (s.starts_with(EXPORT) && s.size() > EXPORT.size() && is_blank(s[EXPORT.size()]) &&
      read_assignment(skip_blanks(s.substr(EXPORT.size())), out)) {
    return out;
  }
  // "export=1" or "export =1" assign a variable named export.
  read_assignment(s, out);
  return out;
}

}  // namespace halvora
