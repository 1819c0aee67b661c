#include "config/migrate.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "config/yaml_lines.h"
#include "config/yaml_values.h"
#include "platform/files.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using namespace yaml_lines;
using ojson = nlohmann::ordered_json;

auto logger() { return get_logger("kestrin.migrate"); }

// Top-level sections whose keys are the trader's own data, not settings: a key the trader removed
// there must stay removed, so the merge never looks inside them.
constexpr std::string_view DATA_SECTIONS[] = {"instruments"};

struct Addition {
  std::size_t at;      // line index in the installed file
  std::size_t indent;  // indentation level it belongs to
  std::size_t seq;     // planning order
  Lines lines;
  std::string name;    // dotted path
};

// An installed section written in flow style ({...}) that lacks shipped keys: lines cannot be inserted
// into it, so its new settings wait until the trader writes it as a block.
struct Blocked {
  std::string name;                  // dotted path of the section
  std::vector<std::string> missing;  // dotted names it cannot receive
};

struct Plan {
  std::vector<Addition> additions;
  std::vector<Blocked> blocked;
};

struct Side {
  const Lines& lines;
  YAML::Node node;
  std::size_t lo, hi, indent;
};

// A document as a mapping: an empty one counts as an empty mapping; anything else is not one.
std::optional<YAML::Node> as_mapping(const std::string& text) {
  YAML::Node doc = YAML::Load(text);
  if (!doc.IsDefined() || doc.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) return std::nullopt;
  return doc;
}

Lines reindent(Lines block, long delta) {
  for (auto& line : block) {
    if (is_blank(line)) continue;
    if (delta > 0) {
      line.insert(0, static_cast<std::size_t>(delta), ' ');
    } else if (delta < 0) {
      line.erase(0, std::min(indent_of(line), static_cast<std::size_t>(-delta)));
    }
  }
  return block;
}

// The shipped keys below `ship` that `user` lacks, by dotted name.
void missing_below(const YAML::Node& ship, const YAML::Node& user, const std::string& prefix,
                   std::vector<std::string>& out) {
  for (const auto& kv : ship) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    const auto installed = yaml_values::member(user, key);
    if (!installed.present()) {
      out.push_back(prefix + key);
    } else if (kv.second.IsMap() && installed.value.IsMap()) {
      missing_below(kv.second, installed.value, prefix + key + ".", out);
    }
  }
}

void plan(const Side& ship, const Side& user, const std::string& prefix, Plan& out) {
  for (const auto& kv : ship.node) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    const long si = find_key(ship.lines, key, ship.indent, ship.lo, ship.hi);
    if (si < 0) continue;
    const auto s = static_cast<std::size_t>(si);
    const auto installed = yaml_values::member(user.node, key);
    if (!installed.present()) {
      const Lines block(ship.lines.begin() + static_cast<long>(lead_start(ship.lines, s)),
                        ship.lines.begin() + static_cast<long>(body_end(ship.lines, s, ship.indent)));
      out.additions.push_back({user.hi, user.indent, out.additions.size(),
                               reindent(block, static_cast<long>(user.indent) - static_cast<long>(ship.indent)),
                               prefix + key});
      continue;
    }
    const bool data_section =
        std::find(std::begin(DATA_SECTIONS), std::end(DATA_SECTIONS), key) != std::end(DATA_SECTIONS);
    if (prefix.empty() && data_section) continue;
    if (!kv.second.IsMap()) continue;
    if (installed.value.IsMap() && installed.value.Style() == YAML::EmitterStyle::Flow) {
      Blocked blocked{prefix + key, {}};
      missing_below(kv.second, installed.value, prefix + key + ".", blocked.missing);
      if (!blocked.missing.empty()) out.blocked.push_back(std::move(blocked));
      continue;
    }
    const long ui = find_key(user.lines, key, user.indent, user.lo, user.hi);
    if (ui < 0) continue;
    const auto u = static_cast<std::size_t>(ui);
    const std::size_t ship_end = body_end(ship.lines, s, ship.indent);
    const std::size_t user_end = body_end(user.lines, u, user.indent);
    // Child indentation from the first real body line: a blank or comment line right below the key
    // says nothing about where its members stand.
    const long sc = first_content_indent(ship.lines, s + 1, ship_end);
    const std::size_t ship_child = sc >= 0 ? static_cast<std::size_t>(sc) : ship.indent + 2;
    const long uc = first_content_indent(user.lines, u + 1, user_end);
    const std::size_t user_child = uc >= 0 ? static_cast<std::size_t>(uc) : ship_child;
    if (!installed.value.IsMap()) continue;
    plan(Side{ship.lines, kv.second, s + 1, ship_end, ship_child},
         Side{user.lines, installed.value, u + 1, user_end, user_child}, prefix + key + ".", out);
  }
}

Lines insert_all(Lines merged, std::vector<Addition> additions) {
  // Bottom up, so earlier indexes stay valid; at one point the shallower first and, among equals, the
  // later-planned first: additions then read in shipped order, a nested one above a top-level one.
  std::sort(additions.begin(), additions.end(), [](const Addition& a, const Addition& b) {
    if (a.at != b.at) return a.at > b.at;
    if (a.indent != b.indent) return a.indent < b.indent;
    return a.seq > b.seq;
  });
  for (auto& add : additions) {
    if (!add.lines.empty() && !is_ended(add.lines.back())) add.lines.back() += '\n';
    // A last line without its line end would otherwise run into the block.
    if (add.at > 0 && !is_ended(merged[add.at - 1])) merged[add.at - 1] += '\n';
    Lines piece;
    if (add.at > 0 && !is_blank(merged[add.at - 1])) piece.emplace_back("\n");
    piece.insert(piece.end(), add.lines.begin(), add.lines.end());
    if (add.at < merged.size() && !is_blank(merged[add.at])) piece.emplace_back("\n");
    merged.insert(merged.begin() + static_cast<long>(add.at), piece.begin(), piece.end());
  }
  return merged;
}

std::string join_path(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// The first dotted path at which `after` no longer holds what `before` held (extra keys are fine).
std::optional<std::string> first_divergence(const ojson& before, const ojson& after, const std::string& path) {
  const std::string here = path.empty() ? "<root>" : path;
  if (before.is_object()) {
    if (!after.is_object()) return here;
    for (const auto& [key, value] : before.items()) {
      auto it = after.find(key);
      if (it == after.end()) return join_path(path, key);
      if (auto d = first_divergence(value, *it, join_path(path, key))) return d;
    }
    return std::nullopt;
  }
  if (before != after) return here;
  return std::nullopt;
}

bool has_path(const YAML::Node& doc, const std::string& dotted) {
  // reset() rebinds the handle; assigning would overwrite the node it points at, inside the document.
  YAML::Node node;
  node.reset(doc);
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', pos);
    const std::string key = dotted.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!node.IsMap()) return false;
    const auto m = yaml_values::member(node, key);
    if (!m.present()) return false;
    node.reset(m.value);
    if (dot == std::string::npos) return true;
    pos = dot + 1;
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

std::vector<std::string> migrate_config(const fs::path& user_path, const fs::path& shipped_path) {
  std::error_code ec;
  if (!fs::exists(user_path, ec) || !fs::exists(shipped_path, ec) || same_file(user_path, shipped_path)) return {};

  std::string user_text, ship_text;
  std::optional<YAML::Node> user_doc, ship_doc;
  try {
    user_text = read_file(user_path);
    ship_text = read_file(shipped_path);
    user_doc = as_mapping(user_text);
    ship_doc = as_mapping(ship_text);
  } catch (const std::exception& e) {
    logger()->warn("config migration skipped — could not read configs: {}", log_text(e.what()));
    return {};
  }
  if (!user_doc || !ship_doc) return {};

  const Lines user_lines = split(user_text);
  const Lines ship_lines = split(ship_text);
  Plan planned;
  plan(Side{ship_lines, *ship_doc, 0, ship_lines.size(), 0}, Side{user_lines, *user_doc, 0, user_lines.size(), 0}, "",
       planned);
  // Said at every start until mended: the rest of the merge goes ahead without these settings.
  for (const auto& b : planned.blocked) {
    const auto dot = b.name.rfind('.');
    const std::string key = dot == std::string::npos ? b.name : b.name.substr(dot + 1);
    logger()->warn(
        "config migration: '{}' is written in flow style ({{...}}), so {} cannot be added to it — to receive "
        "them, write it as '{}:' with one setting per indented line below",
        log_text(b.name), log_text(fmt::format("{}", fmt::join(b.missing, ", "))), log_text(key));
  }
  const std::vector<Addition>& additions = planned.additions;
  if (additions.empty()) return {};

  std::vector<std::string> names;
  for (const auto& a : additions) names.push_back(a.name);
  std::string merged = join(insert_all(user_lines, additions));
  if (merged.empty() || merged.back() != '\n') merged += '\n';

  std::optional<YAML::Node> merged_doc;
  try {
    merged_doc = as_mapping(merged);
    if (!merged_doc) throw YAML::Exception(YAML::Mark::null_mark(), "the result is not a mapping");
  } catch (const YAML::Exception& e) {
    logger()->warn("config migration aborted — merged file did not parse: {}", log_text(e.what()));
    return {};
  }
  if (auto path = first_divergence(yaml_values::to_json(*user_doc), yaml_values::to_json(*merged_doc), "")) {
    logger()->warn("config migration aborted — would have altered '{}'", log_text(*path));
    return {};
  }
  for (const auto& name : names) {
    if (!has_path(*merged_doc, name)) {
      logger()->warn("config migration aborted — '{}' did not land correctly", log_text(name));
      return {};
    }
  }

  // A file the trader made read-only is not merged into, and then needs no backup either.
  expect_writable(user_path);
  // The backup keeps the installed file's permissions; the merged text replaces the file in one step.
  write_file_atomic(fs::path(user_path.string() + std::string(BACKUP_SUFFIX)), user_text,
                    fs::status(user_path).permissions());
  write_file_atomic(user_path, merged);
  logger()->info("config updated with {} new setting(s): {}", names.size(),
                 log_text(fmt::format("{}", fmt::join(names, ", "))));
  return names;
}

}  // namespace halvora
