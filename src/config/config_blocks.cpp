// Section blocks of config.yaml and the account rule override file.

#include "config/config_blocks.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/config_edit.h"
#include "config/yaml_lines.h"
#include "config/yaml_values.h"
#include "platform/files.h"
#include "platform/log.h"

namespace halvora {
namespace {

// Renders session windows, instruments and risk rows as YAML text, swaps each section into the
// trader's file, and writes the override map as JSON. A caller builds the text with one of the
// block functions and passes it with its key to replace_yaml_block, which reads the file, lets
// replace_block_text splice and verify the result, and only then writes. persist_overrides
// re-reads the JSON on disk first, so that with_members_kept can merge in what the program does
// not read. Both writers turn an exception into a logged warning and false, so the result must be
// checked.
auto logger() { return get_logger("kestrin.ui"); }

// Characters, not bytes, so a symbol with a non-ASCII letter still lines up.
std::size_t columns(std::string_view text) {
  // UTF-8 continuation bytes look like 10xxxxxx, so the mask leaves 0x80 and they are skipped: "é"
  // is c3 a9, only c3 counts, and the width is 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Quoted because a YAML 1.1 reader may take a bare 13:30 as a base-60 number, 810.
std::string hhmm(const TimeOfDay& t) { return fmt::format("\"{:02}:{:02}\"", t.hour, t.minute); }

bool is_rule_field(std::string_view name) {
  return std::find(ALL_RULE_FIELD_NAMES.begin(), ALL_RULE_FIELD_NAMES.end(), name) != ALL_RULE_FIELD_NAMES.end();
}

// The override file as it is to be written: the overrides as they now stand, and every member the
// program does not read kept as the trader wrote it (a top-level "_note", a remark inside an override).
// An override removed since goes with whatever it held.
ojson with_members_kept(const ojson& now, const std::filesystem::path& file) {
  ojson before;
  try {
    before = ojson::parse(read_file(file));
  } catch (const std::exception&) {
    return now;  // no file yet, or one the loader could not read either: nothing to keep
  }
  if (!before.is_object()) return now;
  ojson out = ojson::object();
  for (const auto& [key, old] : before.items()) {
    const auto current = now.find(key);
    // An object missing from the current map is an override deleted since, so it is dropped; a
    // string, number or list under such a key is a remark and stays.
    if (current == now.end()) {
      if (!old.is_object()) out[key] = old;
      continue;
    }
    ojson member = *current;
    if (old.is_object()) {
      for (const auto& [field, value] : old.items()) {
        // Rule fields come from the current map alone. Copying them from disk as well would bring
        // back a field the trader has just cleared.
        if (!is_rule_field(field)) member[field] = value;
      }
    }
    out[key] = std::move(member);
  }
  // Keys new since the last write go after the old ones, so the file keeps the order the trader
  // knows.
  for (const auto& [key, value] : now.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

}  // namespace

std::string windows_block(const std::vector<SessionWindow>& windows) {
  if (windows.empty()) return "session_windows: []\n";
  std::string out = "session_windows:\n";
  for (const auto& w : windows) {
    out += "  - name: " + yaml_text(w.name) + "\n";
    if (w.tz) out += "    timezone: " + yaml_text(w.tz->name()) + "\n";
    std::vector<std::string_view> days;
    for (int d : w.days) {
      // The range check guards the index into DAY_NAMES; a day number outside 0 to 6 is left out
      // of the list.
      if (d >= 0 && d < 7) days.push_back(DAY_NAMES[d]);
    }
    out += fmt::format("    days: [{}]\n", fmt::join(days, ", "));
    out += "    start: " + hhmm(w.start) + "\n";
    out += "    end: " + hhmm(w.end) + "\n";
  }
  return out;
}

std::string instruments_block(const std::vector<std::pair<std::string, double>>& instruments) {
  if (instruments.empty()) return "instruments: {}\n";
  std::vector<std::string> keys;
  std::size_t widest = 0;
  for (const auto& [symbol, multiplier] : instruments) {
    keys.push_back(yaml_key_text(symbol));
    // The width is taken from the key as written, quotes included. With ES and MNQ the widest is
    // 3, so ES gets 3 - 2 + 1 = 2 spaces after its colon and MNQ gets 1.
    widest = std::max(widest, columns(keys.back()));
  }
  std::string out = "instruments:\n";
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    out += fmt::format("  {}:{}{{ multiplier: {} }}\n", keys[i], std::string(widest - columns(keys[i]) + 1, ' '),
                       yaml_number(instruments[i].second));
  }
  return out;
}

std::string accounts_block(const std::vector<AccountRisk>& rows) {
  if (rows.empty()) return "accounts: []\n";
  std::string out = "accounts:\n";
  for (const auto& r : rows) {
    out += "  - match: " + yaml_quoted(r.match) + "\n";
    out += "    start_balance: " + yaml_number(r.start_balance) + "\n";
    out += "    max_drawdown: " + yaml_number(r.max_drawdown) + "\n";
    out += std::string("    trailing: ") + yaml_flag(r.trailing) + "\n";
    out += "    profit_target: " + yaml_number(r.profit_target) + "\n";
  }
  return out;
}

std::string replace_block_text(std::string_view text, std::string_view key, std::string_view block) {
  using namespace yaml_lines;
  Lines lines = split(text);
  // Without its trailing line feeds the block splits into exactly its own lines; otherwise the
  // loop below would add an empty one at the end.
  std::string_view body = block;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  Lines fresh;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = body.find('\n', pos);
    fresh.push_back(std::string(body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)) +
                    "\n");
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  const long idx = find_key(lines, key, 0, 0, lines.size());
  if (idx < 0) {
    // A last line without its line end would otherwise run into the key line.
    if (!lines.empty() && !is_ended(lines.back())) lines.back() += '\n';
    if (!lines.empty() && !is_blank(lines.back())) lines.emplace_back("\n");
    lines.insert(lines.end(), fresh.begin(), fresh.end());
  } else {
    const auto at = static_cast<std::size_t>(idx);
    const std::size_t end = body_end(lines, at, 0);
    // The key line goes along with its body, since the block brings its own key line.
    lines.erase(lines.begin() + idx, lines.begin() + static_cast<long>(end));
    lines.insert(lines.begin() + idx, fresh.begin(), fresh.end());
  }
  std::string merged = join(lines);

  YAML::Node doc, wanted;
  try {
    // reset rebinds the node, whereas assigning to a yaml-cpp node changes the content it refers
    // to.
    doc.reset(YAML::Load(merged));
    wanted.reset(YAML::Load(std::string(block)));
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(fmt::format("the result would not read as YAML ({})", e.what()));
  }
  const auto got = yaml_values::member(doc, key);
  const auto expected = yaml_values::member(wanted, key);
  // The block is also parsed alone, so both sides pass through the same conversion and compare by
  // value, not by spelling.
  if (!got.present() || yaml_values::to_json(got.value) != yaml_values::to_json(expected.value)) {
    throw std::runtime_error(fmt::format("'{}' would not hold the new block", key));
  }
  return merged;
}

bool replace_yaml_block(const Config& cfg, std::string_view key, std::string_view block) {
  if (!cfg.source_path) return false;
  const auto& path = *cfg.source_path;
  try {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw std::runtime_error(path.string() + " does not exist");
    // The arguments are evaluated first: if reading, splicing or the check throws, the write never
    // starts and the file keeps its old content.
    write_file_atomic(path, replace_block_text(read_file(path), key, block));
  } catch (const std::exception& e) {
    logger()->warn("could not persist {} block: {}", key, log_text(e.what()));
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> overrides_path(const Config& cfg) {
  if (!cfg.source_path) return std::nullopt;
  return cfg.source_path->parent_path() / "account_rules.json";
}

bool persist_overrides(const Config& cfg) {
  const auto path = overrides_path(cfg);
  if (!path) return false;
  try {
    // The merge reads the file before the write replaces it. dump throws on text that is not valid
    // UTF-8, which ends in the catch below like a failed write.
    write_file_atomic(*path, with_members_kept(cfg.account_rule_overrides, *path).dump(2) + "\n");
  } catch (const std::exception& e) {
    logger()->warn("could not persist account rule overrides: {}", log_text(e.what()));
    return false;
  }
  return true;
}

}  // namespace halvora
