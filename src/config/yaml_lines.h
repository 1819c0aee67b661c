#pragma once
// config.yaml as a list of text lines, each keeping its line end: finding a key's line and the end of
// its body. Shared by the upgrade merge and the block replacement of the settings write-back.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::yaml_lines {

/// Lines of a text, each with its own line end (the last may have none).
using Lines = std::vector<std::string>;

Lines split(std::string_view text);
std::string join(const Lines& lines);

/// Spaces at the start of the line (tabs do not count).
std::size_t indent_of(std::string_view line);
/// Nothing but white space.
bool is_blank(std::string_view line);
/// "#" is the first character after white space.
bool is_comment(std::string_view line);
/// Whether the line ends with a line feed.
bool is_ended(std::string_view line);

/// Index of the first line in [lo, min(hi, size)) that is neither blank nor a comment and begins with
/// `indent` spaces, the key and ":"; -1 when none. A quoted key or one at another indentation is not found.
long find_key(const Lines& lines, std::string_view key, std::size_t indent, std::size_t lo, std::size_t hi);

/// One past the last line of the body of the key at `idx`: the blank, comment and deeper-indented lines
/// below it, minus trailing blank and comment lines (those belong to what follows).
std::size_t body_end(const Lines& lines, std::size_t idx, std::size_t indent);

/// First line of the comment lines directly above `idx` (a blank line stops them); `idx` when none.
std::size_t lead_start(const Lines& lines, std::size_t idx);

/// Indentation of the first line in [lo, hi) that is neither blank nor a comment, when there is one.
long first_content_indent(const Lines& lines, std::size_t lo, std::size_t hi);

}  // namespace halvora::yaml_lines
