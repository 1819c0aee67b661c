#pragma once
// The one reading of an env file line, shared by the loader (which adds the assignments to the
// process environment) and the live link (which saves and removes the token line), so that no
// line counts as an assignment for one and as noise for the other.

#include <string_view>

namespace halvora {

/// What one line of the env file is. An "export " prefix (the shell's form) counts as no prefix.
struct EnvLine {
  enum class Kind { blank, comment, assignment, other };
  Kind kind = Kind::other;
  std::string_view name;   // assignment only
  std::string_view value;  // assignment only: everything after the "=", as written
};

/// Blank: nothing but white space. Comment: "#" first after blanks. Assignment: after optional blanks
/// (and an optional "export" followed by blanks), a name of letters, digits and underscores not
/// beginning with a digit, optional blanks and "=". Anything else is other.
EnvLine read_env_line(std::string_view line);

}  // namespace halvora
