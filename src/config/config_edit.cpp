// Value forms and the line rewriter for config.yaml.

#include "config/config_edit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/yaml_lines.h"
#include "config/yaml_values.h"
#include "platform/files.h"
#include "platform/log.h"

namespace halvora {
namespace {

// Characters the plain form may never carry: C0 controls, DEL, and the multi-byte ones YAML readers
// treat as line breaks or byte-order marks (NEL, C1 controls, U+2028/2029, U+FEFF).
bool has_unsafe_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // c2 80 to c2 9f encode U+0080 to U+009F. From c2 a0 on the characters are printable or a
    // no-break space and may stay plain.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
    // substr stops at the end of the text, so a sequence cut short compares unequal and is never
    // read past the end.
    if (c == 0xe2 && s.substr(i, 3) == "\xe2\x80\xa8") return true;
    if (c == 0xe2 && s.substr(i, 3) == "\xe2\x80\xa9") return true;
    if (c == 0xef && s.substr(i, 3) == "\xef\xbb\xbf") return true;
  }
  return false;
}

// Whether the YAML text reads back, at the given place, as exactly this text (and as text, not as a
// null, flag or number).
bool reads_back_as(const std::string& doc, std::string_view text, bool as_key) {
  // Asks the parser itself instead of listing YAML's special cases. The text "true" comes back as
  // a flag and "a #b" comes back as "a", so both fail and end up quoted; a parse error counts as a
  // failure too.
  try {
    const YAML::Node root = YAML::Load(doc);
    if (!root.IsMap() || root.size() != 1) return false;
    const auto kv = *root.begin();
    const YAML::Node& node = as_key ? kv.first : kv.second;
    if (!node.IsScalar()) return false;
    const auto typed = yaml_values::to_json(node);
    return typed.is_string() && typed.get<std::string>() == text;
  } catch (const YAML::Exception&) {
    return false;
  }
}

bool plain_is_safe(std::string_view text, bool as_key) {
  // Empty text has to be refused up front, as a bare "k:" reads as null.
  if (text.empty() || has_unsafe_char(text)) return false;
  std::string doc;
  if (as_key) {
    doc = fmt::format("{}: 1\n", text);
  } else {
    // The trailing comment is part of the test: a value must end before any comment the line keeps.
    doc = fmt::format("k: {}  # c\n", text);
  }
  return reads_back_as(doc, text, as_key);
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Where the trailing comment of a value begins (the white space before its "#"), or npos. A "#" inside
// a quoted scalar or glued to the value is part of the value.
std::size_t comment_start(std::string_view rest) {
  // Takes what follows the colon. For ` "a # b" # c` the quoted part ends before index 8, the "#"
  // at 9 follows a space, and the result is 8, so the gap before the comment is kept with it.
  std::size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  if (i < rest.size() && (rest[i] == '"' || rest[i] == '\'')) {
    const char q = rest[i++];
    while (i < rest.size()) {
      // A backslash takes the next character with it, so \" does not end the scalar. The step may
      // land past the end, which every later bound check allows for.
      if (q == '"' && rest[i] == '\\') {
        i += 2;
        continue;
      }
      if (rest[i] == q) {
        // Inside single quotes a doubled quote stands for one quote character and does not close
        // the scalar.
        if (q == '\'' && i + 1 < rest.size() && rest[i + 1] == '\'') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
  }
  for (; i < rest.size(); ++i) {
    // In ` C#4` the "#" follows a letter, so it belongs to the value and no comment is found.
    if (rest[i] == '#' && (i == 0 || is_space(rest[i - 1]))) {
      std::size_t start = i;
      while (start > 0 && is_space(rest[start - 1])) --start;
      return start;
    }
  }
  return std::string_view::npos;
}

using ojson = nlohmann::ordered_json;

std::string join_path(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// What the old document should read as once the rewritten lines hold their new values: the settings
// declared on those lines take the new value, everything else stays as it was.
struct ReadBack {
  std::map<std::string, ojson, std::less<>> wanted;  // key -> its new value as it reads back
  std::set<std::size_t> lines;                       // the rewritten lines
  std::set<std::size_t> seen;                        // those that turned out to declare a setting
  std::set<std::string> changed_paths;

  ojson expected(const YAML::Node& node, const std::string& path) {
    if (node.IsMap()) {
      auto obj = ojson::object();
      for (const auto& kv : node) {
        const std::string key = yaml_values::to_text(kv.first);
        const auto mark = kv.first.Mark();
        const auto wanted_value = wanted.find(key);
        // The key's name is not enough: its mark must also lie on a rewritten line, so the same
        // name elsewhere keeps its old value. Marks count lines from 0, as rewrite_setting_lines
        // does. A mapping reached through an alias has the same marks, so it takes the new value
        // at each of its paths.
        if (kv.first.IsScalar() && wanted_value != wanted.end() && !mark.is_null() && mark.line >= 0 &&
            lines.contains(static_cast<std::size_t>(mark.line))) {
          seen.insert(static_cast<std::size_t>(mark.line));
          changed_paths.insert(join_path(path, key));
          obj[key] = wanted_value->second;
        } else {
          obj[key] = expected(kv.second, join_path(path, key));
        }
      }
      return obj;
    }
    if (node.IsSequence()) {
      auto arr = ojson::array();
      std::size_t i = 0;
      for (const auto& item : node) arr.push_back(expected(item, fmt::format("{}[{}]", path, i++)));
      return arr;
    }
    return yaml_values::to_json(node);
  }
};

// The dotted path of the first place where the two readings differ, or nothing.
std::optional<std::string> first_difference(const ojson& want, const ojson& got, const std::string& path) {
  const std::string here = path.empty() ? "<root>" : path;
  if (want.is_object() && got.is_object()) {
    // Members are paired by name, so their order plays no part. Going down before reporting gives
    // the innermost path, such as rules.max_contracts instead of rules.
    for (const auto& [key, value] : want.items()) {
      const auto it = got.find(key);
      if (it == got.end()) return join_path(path, key);
      if (auto d = first_difference(value, *it, join_path(path, key))) return d;
    }
    // The first loop cannot notice a member that exists only in the new reading; this one does.
    for (const auto& [key, value] : got.items()) {
      if (!want.contains(key)) return join_path(path, key);
    }
    return std::nullopt;
  }
  if (want.is_array() && got.is_array() && want.size() == got.size()) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (auto d = first_difference(want[i], got[i], fmt::format("{}[{}]", path, i))) return d;
    }
    return std::nullopt;
  }
  // Arrays of different length also arrive here, and are reported under the path of the whole
  // array.
  if (want != got) return here;
  return std::nullopt;
}

}  // namespace

std::string yaml_flag(bool flag) { return flag ? "true" : "false"; }

std::string yaml_number(double number) {
  if (!std::isfinite(number)) throw std::invalid_argument("a setting must be a finite number");
  // Whole numbers below 1e15 are exact in a double, so 300 is written as "300" with no fraction or
  // exponent.
  if (number == std::trunc(number) && std::fabs(number) < 1e15) {
    // Negative zero compares equal to 0 and is replaced, or it would be written as "-0".
    return fmt::format("{:.0f}", number == 0 ? 0.0 : number);
  }
  return fmt::format("{}", number);
}

// Escapes the same characters has_unsafe_char refuses, plus the backslash and the double quote, so
// text that cannot stand plain still fits on one line.
std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (c == 0xe2 && (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9")) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == 0xef && text.substr(i, 3) == "\xef\xbb\xbf") {
      out += "\\ufeff";
      i += 2;
    } else {
      // Other multi-byte characters pass through unchanged, one byte at a time.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string yaml_text(std::string_view text) {
  return plain_is_safe(text, /*as_key=*/false) ? std::string(text) : yaml_quoted(text);
}

std::string yaml_key_text(std::string_view text) {
  return plain_is_safe(text, /*as_key=*/true) ? std::string(text) : yaml_quoted(text);
}

// The stored type decides the form: the flag true is written bare, while the text "true" goes
// through yaml_text and is quoted, so each reads back as its own type.
std::string YamlValue::form() const {
  if (const auto* flag = std::get_if<bool>(&value_)) return yaml_flag(*flag);
  if (const auto* number = std::get_if<double>(&value_)) return yaml_number(*number);
  return yaml_text(std::get<std::string>(value_));
}

// Works on lines without parsing YAML, which keeps comments, indentation and line ends. It changes
// every indented line that carries a wanted key, whatever section it stands in, so its result
// needs the comparison in checked_setting_lines before it is written.
LineRewrite rewrite_setting_lines(std::string_view text, const ConfigChanges& changed) {
  std::map<std::string, std::string, std::less<>> forms;
  for (const auto& [key, value] : changed) forms[key] = value.form();
  std::set<std::string, std::less<>> found;

  LineRewrite out;
  out.text.reserve(text.size() + 64);
  std::size_t pos = 0;
  for (std::size_t line_no = 0; pos < text.size(); ++line_no) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    pos = next;
    // The line's own end ("\n", "\r\n" or none) stays as it was.
    std::size_t content_len = line.size();
    if (content_len > 0 && line[content_len - 1] == '\n') --content_len;
    if (content_len > 0 && line[content_len - 1] == '\r') --content_len;
    const std::string_view content = line.substr(0, content_len);
    const std::string_view ending = line.substr(content_len);

    std::size_t i = 0;
    while (i < content.size() && is_space(content[i])) ++i;
    std::size_t j = i;
    while (j < content.size() && is_key_char(content[j])) ++j;
    // Indentation is required, so top-level keys are left alone. A commented-out "  #
    // max_contracts: 5" fails because "#" is no key character, which leaves j equal to i.
    const bool candidate = i > 0 && j > i && j < content.size() && content[j] == ':' &&
                           (j + 1 == content.size() || is_space(content[j + 1]));
    auto form = candidate ? forms.find(content.substr(i, j - i)) : forms.end();
    if (form == forms.end()) {
      out.text.append(line);
      continue;
    }
    const std::string_view rest = content.substr(j + 1);
    const std::size_t comment = comment_start(rest);
    // With 3 as the new value, "  max_contracts: 5  # cap" becomes "  max_contracts: 3  # cap".
    out.text.append(content.substr(0, j));
    out.text += ": ";
    out.text += form->second;
    if (comment != std::string_view::npos) out.text.append(rest.substr(comment));
    out.text.append(ending);
    found.insert(form->first);
    out.lines.push_back(line_no);
  }
  // The result always ends in a line feed, even for empty input.
  if (out.text.empty() || out.text.back() != '\n') out.text += '\n';
  for (const auto& [key, value] : forms) {
    if (!found.contains(key)) out.missing.push_back(key);
  }
  return out;
}

// Compares the whole document before and after the rewrite: the old one with the new values put in
// must equal what the new text reads as. Any doubt throws, so a returned text changes the named
// settings and no other value. Keys without a line are listed in missing and do not throw.
LineRewrite checked_setting_lines(std::string_view text, const ConfigChanges& changed) {
  LineRewrite out = rewrite_setting_lines(text, changed);
  YAML::Node before, after;
  try {
    before.reset(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(fmt::format("the file does not read as YAML ({})", e.what()));
  }
  try {
    after.reset(YAML::Load(out.text));
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(fmt::format("the result would not read as YAML ({})", e.what()));
  }

  // Read whole first: it refuses a document whose aliases would make it too large to walk.
  const ojson got = yaml_values::to_json(after);
  yaml_values::to_json(before);
  ReadBack check;
  for (const auto& [key, value] : changed) {
    // Each new value is read through the same parser as the file, so like is compared with like.
    const YAML::Node doc = YAML::Load(fmt::format("k: {}\n", value.form()));
    check.wanted[key] = yaml_values::to_json(doc["k"]);
  }
  check.lines.insert(out.lines.begin(), out.lines.end());
  const ojson expected = check.expected(before, "");
  for (const std::size_t line : out.lines) {
    // A line such as "  cooldown_minutes: 5" inside a block of literal text matches the line
    // pattern, yet the parser sees no key there. It was never marked as seen, and the rewrite is
    // refused. The + 1 gives the trader a count from 1.
    if (!check.seen.contains(line)) {
      throw std::runtime_error(fmt::format("line {} only looks like a setting: it stands inside another value",
                                           line + 1));
    }
  }
  // An old value that ran on to a further line shows up here: "max_contracts: 5" continued by
  // "extra" would read as "3 extra", a changed path with the wrong value.
  if (auto path = first_difference(expected, got, "")) {
    throw std::runtime_error(check.changed_paths.contains(*path)
                                 ? fmt::format("'{}' would not read back as the new value", *path)
                                 : fmt::format("'{}' would change too", *path));
  }
  return out;
}

bool persist_config(const Config& cfg, const ConfigChanges& changed) {
  if (!cfg.source_path) return false;
  const auto& path = *cfg.source_path;
  // Declared outside the try because the list of missing keys is needed after the write.
  LineRewrite rewrite;
  try {
    rewrite = checked_setting_lines(read_file(path), changed);
    write_file_atomic(path, rewrite.text);
  } catch (const std::exception& e) {
    get_logger("kestrin.ui")->warn("could not persist rules to {}: {}", path.string(), log_text(e.what()));
    return false;
  }
  // By now the settings that were found are already on disk. False therefore does not mean the
  // file is unchanged; it means at least one setting was not stored.
  if (!rewrite.missing.empty()) {
    get_logger("kestrin.ui")
        ->warn("settings not found in {}, not persisted: {}", path.filename().string(),
               fmt::join(rewrite.missing, ", "));
    return false;
  }
  return true;
}

std::string rewrite_top_level_text(std::string_view text, std::string_view key, const YamlValue& value) {
  using namespace yaml_lines;
  Lines lines = split(text);
  const std::string fresh = fmt::format("{}: {}", key, value.form());
  const long idx = find_key(lines, key, 0, 0, lines.size());
  if (idx < 0) {
    // A last line without its line end would otherwise run into the key line.
    if (!lines.empty() && !is_ended(lines.back())) lines.back() += '\n';
    // A blank line sets the new key apart from what stands above it.
    if (!lines.empty() && !is_blank(lines.back())) lines.emplace_back("\n");
    lines.push_back(fresh + "\n");
  } else {
    const auto at = static_cast<std::size_t>(idx);
    const std::string_view old = lines[at];
    std::size_t content_len = old.size();
    if (content_len > 0 && old[content_len - 1] == '\n') --content_len;
    if (content_len > 0 && old[content_len - 1] == '\r') --content_len;
    // The key starts in column 0, so its length plus one steps over the name and the colon: for
    // "tone: blunt" the rest is " blunt".
    const std::string_view rest = old.substr(key.size() + 1, content_len - key.size() - 1);
    const std::size_t comment = comment_start(rest);
    std::string line = fresh;
    if (comment != std::string_view::npos) line.append(rest.substr(comment));
    // old is a view into lines[at], so the comment and the line end must be copied out before that
    // line is overwritten below.
    line.append(old.substr(content_len));
    // Whatever stood indented under the key was its old value.
    const std::size_t end = body_end(lines, at, 0);
    // Erasing starts one past the key line, which leaves lines[at] and its index valid for the
    // assignment.
    lines.erase(lines.begin() + idx + 1, lines.begin() + static_cast<long>(end));
    lines[at] = std::move(line);
  }
  std::string merged = join(lines);

  YAML::Node doc, wanted;
  try {
    doc.reset(YAML::Load(merged));
    wanted.reset(YAML::Load(fresh));
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(fmt::format("the result would not read as YAML ({})", e.what()));
  }
  const auto got = yaml_values::member(doc, key);
  const auto expected = yaml_values::member(wanted, key);
  // Only this key is compared, unlike checked_setting_lines, which compares the whole document.
  if (!got.present() || yaml_values::to_json(got.value) != yaml_values::to_json(expected.value)) {
    throw std::runtime_error(fmt::format("'{}' would not hold the new value", key));
  }
  return merged;
}

bool persist_top_level(const Config& cfg, std::string_view key, const YamlValue& value) {
  if (!cfg.source_path) return false;
  const auto& path = *cfg.source_path;
  try {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw std::runtime_error(path.string() + " does not exist");
    // Reading, rewriting and checking all finish before the write begins, so a throw from them
    // leaves the file as it was.
    write_file_atomic(path, rewrite_top_level_text(read_file(path), key, value));
  } catch (const std::exception& e) {
    get_logger("kestrin.ui")->warn("could not persist {}: {}", key, log_text(e.what()));
    return false;
  }
  return true;
}

}  // namespace halvora
