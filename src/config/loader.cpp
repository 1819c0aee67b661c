// load_config: config.yaml into the Config record, then the files beside it.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <time.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "config/env_file.h"
#include "config/yaml_values.h"
#include "platform/files.h"
#include "platform/log.h"

namespace halvora {
namespace fs = std::filesystem;
using namespace yaml_values;

namespace {

auto logger() { return get_logger("kestrin.config"); }

// Cuts white space at both ends; text of nothing else gives an empty string. For "  ab " the first
// kept index is 2 and the last 3, so two characters are copied.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Error texts end up on one line of the terminal, whatever the library wrote.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

[[noreturn]] void fatal(const std::string& file, std::optional<int> line, std::string_view message) {
  if (line) throw ConfigError(one_line(fmt::format("{} line {}: {}", file, *line, message)));
  throw ConfigError(one_line(fmt::format("{}: {}", file, message)));
}

// Keeps an unset variable (nothing) apart from one set to empty text. The text is copied at once
// because a later setenv, as in load_env_file, may invalidate the pointer getenv returned.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Wording for error messages; a null node also comes out as "a single value".
std::string kind_name(const YAML::Node& node) {
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a mapping";
  return "a single value";
}

// A section: absent is silently empty, null is empty with a warning, the wrong kind stops the start.
YAML::Node section(const YAML::Node& root, const std::string& key, YAML::NodeType::value kind) {
  // The absent and null cases return an empty node of the wanted kind, so callers can iterate or
  // look up members without a check of their own and end up with their defaults.
  const Member m = member(root, key);
  if (!m.present()) return YAML::Node(kind);
  if (m.value.IsNull()) {
    logger()->warn("config: '{}:' is empty — using defaults", key);
    return YAML::Node(kind);
  }
  if (m.value.Type() != kind) {
    throw ValueError(m.line, fmt::format("'{}:' must be {}, not {}", key,
                                         kind == YAML::NodeType::Map ? "a mapping" : "a list", kind_name(m.value)));
  }
  return m.value;
}

// Starts from RULE_DEFAULTS and overwrites the fields the file holds. The two name lists differ in
// use: a field absent from the file is warned about only if RULE_FIELD_NAMES has it, while values
// are read for ALL_RULE_FIELD_NAMES.
Rules read_rules(const YAML::Node& root) {
  const auto s = section(root, "rules", YAML::NodeType::Map);
  std::vector<std::string> missing;
  for (auto field : RULE_FIELD_NAMES) {
    if (!member(s, field).present()) missing.emplace_back(field);
  }
  if (!missing.empty()) logger()->warn("config: rules missing {} — using defaults", fmt::join(missing, ", "));
  Rules rules = RULE_DEFAULTS;
  for (auto field : ALL_RULE_FIELD_NAMES) {
    const auto m = member(s, field);
    if (!m.present()) continue;
    const auto key = fmt::format("rules.{}", field);
    // Dollar fields may carry a fraction; the others go through the whole number reader.
    if (is_dollar_rule_field(field)) {
      rules.set(field, to_number(m, key));
    } else {
      rules.set(field, to_whole(m, key));
    }
  }
  return rules;
}

// Why a window was refused; the text goes into the warning.
struct BadWindow {
  std::string reason;
};

// Reads the hour or the minute of a time and throws BadWindow when it does not fit. Blanks around
// it and one leading "+" are accepted, so " +9" gives 9, while "-1" is refused as not a whole
// number.
int time_part(std::string_view text, int high, const char* what) {
  auto part = trim(text);
  std::string_view digits = part;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // At most four digits, so std::stoi below cannot overflow: "0009" is 9, "00009" is refused.
  bool ok = !digits.empty() && digits.size() <= 4 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) throw BadWindow{fmt::format("'{}' is not a whole number", part)};
  int value = std::stoi(std::string(digits));
  if (value > high) throw BadWindow{fmt::format("{} must be in 0..{}", what, high)};
  return value;
}

TimeOfDay window_time(const YAML::Node& node, const char* key) {
  const auto refuse = [&] { return BadWindow{fmt::format("{} {} is not a time like \"09:30\"", key, literal(node))}; };
  if (!node.IsScalar()) throw refuse();
  const std::string& text = node.Scalar();
  // Exactly one colon is required. "09:30" splits at index 2 into hour 9 and minute 30; "09:30:00"
  // is refused for its second colon.
  auto colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) throw refuse();
  return TimeOfDay{time_part(std::string_view(text).substr(0, colon), 23, "hour"),
                   time_part(std::string_view(text).substr(colon + 1), 59, "minute")};
}

// Turns one item of session_windows into a window, or throws BadWindow at the first part it cannot
// use. read_windows catches that, so a bad window costs only itself and the others still load.
SessionWindow build_window(const YAML::Node& item) {
  SessionWindow w;
  // A missing or empty name leaves the record's default name in place.
  if (auto name = to_text(member(item, "name").value); !name.empty()) w.name = name;
  const auto days = member(item, "days").value;
  if (!days.IsSequence()) throw BadWindow{fmt::format("days {} is not a list of days", literal(days))};
  for (const auto& d : days) {
    auto n = d.IsScalar() ? day_number(d.Scalar()) : std::nullopt;
    if (!n) throw BadWindow{fmt::format("unknown day {}", literal(d))};
    w.days.insert(*n);
  }
  w.start = window_time(member(item, "start").value, "start");
  w.end = window_time(member(item, "end").value, "end");
  // Without a zone of its own the window's tz is left as the record set it; a zone that is given
  // but not found refuses the window instead of running it in another zone.
  if (auto zone = trim(to_text(member(item, "timezone").value)); !zone.empty()) {
    w.tz = find_zone(zone);
    if (!w.tz) throw BadWindow{fmt::format("unknown time zone '{}'", zone)};
  }
  return w;
}

std::vector<SessionWindow> read_windows(const YAML::Node& root) {
  std::vector<SessionWindow> windows;
  for (const auto& item : section(root, "session_windows", YAML::NodeType::Sequence)) {
    // Checked before build_window, so a missing part is reported as incomplete and not as a bad
    // value.
    if (!item.IsMap() || !member(item, "days").present() || !member(item, "start").present() ||
        !member(item, "end").present()) {
      logger()->warn("config: skipping incomplete session window {}", literal(item));
      continue;
    }
    try {
      windows.push_back(build_window(item));
    } catch (const BadWindow& bad) {
      const auto name = member(item, "name");
      logger()->warn("config: skipping bad session window {} ({})", literal(name.present() ? name.value : item),
                     bad.reason);
    }
  }
  return windows;
}

std::vector<std::pair<std::string, double>> read_instruments(const YAML::Node& root) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& kv : section(root, "instruments", YAML::NodeType::Map)) {
    const auto m = member(kv.second, "multiplier");
    std::optional<double> multiplier;
    // Stays without a value when the multiplier is absent, is a list or mapping, or is text that
    // is no number; each case ends in the same warning.
    if (m.present() && m.value.IsScalar()) multiplier = parse_number(m.value.Scalar());
    if (!multiplier) {
      logger()->warn("config: instrument {} has no usable multiplier — ignored", literal(kv.first));
      continue;
    }
    auto symbol = to_text(kv.first);
    // A repeated key: the later value wins, the first position stays.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == symbol; });
    if (same != out.end()) {
      // With ES 50, NQ 20, ES 5 in the file the result is ES 5, NQ 20. A later entry without a
      // usable multiplier never gets here, so the earlier value stands.
      same->second = *multiplier;
    } else {
      out.emplace_back(std::move(symbol), *multiplier);
    }
  }
  return out;
}

AlertSettings read_alerts(const YAML::Node& root) {
  const auto s = section(root, "alerts", YAML::NodeType::Map);
  AlertSettings a;
  if (auto m = member(s, "voice"); m.present()) a.voice = to_flag(m, "alerts.voice");
  if (auto m = member(s, "notifications"); m.present()) a.notifications = to_flag(m, "alerts.notifications");
  a.voice_name = to_text(member(s, "voice_name").value);
  if (auto m = member(s, "min_repeat_seconds"); m.present()) {
    a.min_repeat_seconds = to_whole(m, "alerts.min_repeat_seconds");
  }
  // An empty push key keeps the default, but a list or single value stops the load. The mapping is
  // carried over as JSON without a check of its members here.
  if (auto push = member(s, "push"); !push.empty()) {
    if (!push.value.IsMap()) {
      throw ValueError(push.line, fmt::format("'alerts.push:' must be a mapping, not {}", kind_name(push.value)));
    }
    a.push = to_json(push.value);
  }
  return a;
}

// Unlike a session window, an account entry that is not a mapping stops the load. Settings an
// entry leaves out keep the AccountRisk defaults.
std::vector<AccountRisk> read_accounts(const YAML::Node& root) {
  std::vector<AccountRisk> out;
  std::size_t index = 0;
  for (const auto& item : section(root, "accounts", YAML::NodeType::Sequence)) {
    // The index counts from 0 in file order, so the second entry's errors speak of accounts[1].
    auto where = fmt::format("accounts[{}]", index++);
    if (!item.IsMap()) {
      throw ValueError(line_of(item), fmt::format("{} must be a mapping, not {}", where, literal(item)));
    }
    AccountRisk r;
    r.match = to_text(member(item, "match").value);
    if (auto m = member(item, "start_balance"); m.present()) r.start_balance = to_number(m, where + ".start_balance");
    if (auto m = member(item, "max_drawdown"); m.present()) r.max_drawdown = to_number(m, where + ".max_drawdown");
    if (auto m = member(item, "trailing"); m.present()) r.trailing = to_flag(m, where + ".trailing");
    if (auto m = member(item, "profit_target"); m.present()) r.profit_target = to_number(m, where + ".profit_target");
    out.push_back(std::move(r));
  }
  return out;
}

// Known AI settings are checked and typed here so their readers can rely on them; others pass through.
ojson read_ai(const YAML::Node& root) {
  // Defaults go in first and the section's keys are laid over them, so the known settings are
  // present even without an "ai" section.
  ojson ai = {{"enabled", false}, {"model", "claude-haiku-4-5"}, {"min_seconds_between", 60},
              {"max_per_session", 20}, {"persona", ""}};
  for (const auto& kv : section(root, "ai", YAML::NodeType::Map)) {
    const auto key = to_text(kv.first);
    // Built by hand from the pair being visited, with the line of the key, so an error points at
    // the line where the setting is named.
    const Member m{kv.second, line_of(kv.first)};
    const auto where = "ai." + key;
    if (key == "enabled") {
      ai[key] = to_flag(m, where);
    } else if (key == "model" || key == "persona") {
      if (!m.empty()) ai[key] = to_text(m.value);
    } else if (key == "min_seconds_between" || key == "max_per_session") {
      if (m.empty()) continue;
      // Called for its check as well as its value: the setting has to be readable as a number
      // before its JSON form is looked at.
      double number = to_number(m, where);
      auto typed = to_json(m.value);
      // Keeps the JSON form when that is a number already, so 60 need not turn into 60.0. Where
      // to_json gives something else for a value to_number accepted, the number read is stored.
      ai[key] = typed.is_number() ? typed : ojson(number);
    } else {
      ai[key] = to_json(m.value);
    }
  }
  return ai;
}

// Fills only settings that hold something: an empty tone or edge leaves the value already in cfg.
void read_coach(const YAML::Node& root, Config& cfg) {
  const auto s = section(root, "coach", YAML::NodeType::Map);
  if (auto tone = to_text(member(s, "tone").value); !tone.empty()) cfg.tone = tone;
  if (auto edge = to_text(member(s, "edge").value); !edge.empty()) cfg.edge = edge;
  const auto opacity = member(s, "opacity");
  // Blank text is let through as unset because to_number would be asked to read it otherwise. An
  // opacity of 0 counts as unset too, and the default stays.
  if (!opacity.empty() && !(opacity.value.IsScalar() && trim(opacity.value.Scalar()).empty())) {
    double v = to_number(opacity, "coach.opacity");
    if (v != 0) cfg.opacity = v;
  }
}

// Notes where each document's first node stands. Used to count the documents without building them.
class FirstNodes final : public YAML::EventHandler {
 public:
  // Position of the first node event since construction. One object serves one document, so a new
  // one is needed for each.
  std::optional<YAML::Mark> first;
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { note(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { note(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    note(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    note(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    note(mark);
  }
  void OnMapEnd() override {}

 private:
  // Later nodes are ignored, which leaves the mark of the outermost node, as its event comes
  // before those of its children.
  void note(const YAML::Mark& mark) {
    if (!first) first = mark;
  }
};

std::optional<int> line_at(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return std::nullopt;
  return mark.line + 1;
}

// The file must hold one document. The reader is asked for a bounded number of documents: on a token
// no document can start with (a stray "," at the top) it hands out one empty document after another
// without moving on, so reading "all documents" never ends and fills the memory.
void expect_one_document(const std::string& text, const std::string& shown) {
  constexpr int ASKED = 3;
  std::istringstream in(text);
  YAML::Parser parser(in);
  std::vector<YAML::Mark> starts;
  for (int i = 0; i < ASKED; ++i) {
    FirstNodes doc;
    if (!parser.HandleNextDocument(doc)) break;
    const YAML::Mark at = doc.first.value_or(YAML::Mark::null_mark());
    // Two documents starting at the same position mean the parser is not advancing. For a text
    // beginning with "," both start at position 0, and the second pass stops with "unexpected ','
    // at column 1".
    if (!starts.empty() && !at.is_null() && at.pos == starts.back().pos) {
      const auto pos = static_cast<std::size_t>(at.pos);
      // The position may lie at the end of the text, hence the bound. Only printable ASCII is
      // quoted in the message; a control character or one byte of a longer UTF-8 character is
      // described by its column alone.
      const char c = pos < text.size() ? text[pos] : '?';
      fatal(shown, line_at(at),
            c > ' ' && c < 0x7f ? fmt::format("unexpected '{}' at column {}", c, at.column + 1)
                                : fmt::format("unexpected character at column {}", at.column + 1));
    }
    starts.push_back(at);
  }
  if (starts.size() > 1) fatal(shown, line_at(starts[1]), "expected a single YAML document, found more");
}

YAML::Node parse_root(const fs::path& path, const std::string& shown) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::system_error& e) {
    fatal(shown, std::nullopt, e.code().message() + " (cannot read the file)");
  }
  YAML::Node doc;
  try {
    // Has to come before YAML::Load, which returns the first document and says nothing of those
    // after it. Its ConfigError is not a ParserException and passes the catch below unchanged.
    expect_one_document(text, shown);
    doc = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    fatal(shown, e.mark.is_null() ? std::nullopt : std::optional<int>(e.mark.line + 1), e.msg);
  }
  // An empty file, or one of comments only, becomes an empty mapping, so each section falls back
  // to its defaults.
  if (!doc.IsDefined() || doc.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) throw ConfigError(fmt::format("{} is not a YAML mapping", shown));
  return doc;
}

// Reads the per-account rule values beside config.yaml. Unlike that file it can never stop the
// start through its content: text that does not parse is warned about and ignored, and anything
// but an object is passed over.
void read_overrides(const fs::path& file, Config& cfg) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  ojson doc;
  try {
    doc = ojson::parse(read_file(file));
  } catch (const std::exception& e) {
    logger()->warn("config: could not read account_rules.json — ignored ({})", one_line(e.what()));
    return;
  }
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_object()) continue;
    ojson fields = ojson::object();
    // Looks up known fields instead of walking the account's own keys, so an unknown key in the
    // file is dropped and never reaches the overrides.
    for (auto field : ALL_RULE_FIELD_NAMES) {
      auto it = value.find(std::string(field));
      if (it == value.end()) continue;
      // A value the rules could not use would only surface later, mid-session; drop it now and say so.
      if (!it->is_number() || !std::isfinite(it->get<double>())) {
        logger()->warn("config: account_rules.json '{}' {} is not a number — ignored", key, field);
        continue;
      }
      fields[std::string(field)] = *it;
    }
    // The account gets an entry even when none of its fields was kept.
    cfg.account_rule_overrides[key] = std::move(fields);
  }
}

long long parse_cid(const std::string& raw, const fs::path& env_file) {
  auto text = trim(raw);
  std::string_view digits = text;
  // std::from_chars does not accept a leading "+", so it is taken off by hand: "+12" gives 12.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Reading must end exactly at the end of the text. "12a" stops early and is refused, and a
  // number too large for long long is refused through ec.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    fatal(env_file.string(), std::nullopt, fmt::format("TRADOVATE_CID must be a whole number, not '{}'", text));
  }
  return value;
}

// Takes the id from the environment, else from the file, else makes a random UUID and saves it so
// the next start finds the same one. A failure to read or write the file stops the start.
std::string device_id(const fs::path& file) {
  if (auto id = env("TRADOVATE_DEVICE_ID"); id && !id->empty()) return *id;
  std::error_code ec;
  // Looks at the link itself, not its target: a link whose target is gone still counts as existing
  // and is read, instead of being taken for a first start.
  bool exists = fs::exists(fs::symlink_status(file, ec));
  // Only "no such file" means there is no id yet. Any other error stops here, so an id that may
  // exist is not replaced by a new one.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    fatal(file.string(), std::nullopt, ec.message() + " (cannot read the device id)");
  }
  if (exists) {
    try {
      auto id = trim(read_file(file));
      if (!id.empty()) return id;
    } catch (const std::system_error& e) {
      fatal(file.string(), std::nullopt, e.code().message() + " (cannot read the device id)");
    }
  }
  // An empty file would send an empty id to the broker; a fresh one is made instead.
  auto id = boost::uuids::to_string(boost::uuids::random_generator()());
  try {
    write_file_atomic(file, id);
  } catch (const std::system_error& e) {
    fatal(file.string(), std::nullopt, e.code().message() + " (cannot write the device id)");
  }
  return id;
}

// Gives a token login, a complete API-key login, or neither, in which case only the app id and
// version can be set. The environment must already hold the env file's lines, so load_env_file
// runs first.
Credentials read_credentials(const fs::path& folder) {
  Credentials c;
  if (auto v = env("TRADOVATE_APP_ID")) c.app_id = *v;
  if (auto v = env("TRADOVATE_APP_VERSION")) c.app_version = *v;
  const auto token = trim(env("TRADOVATE_ACCESS_TOKEN").value_or(""));
  if (!token.empty()) {
    c.access_token = token;  // a token wins over a complete API-key set
    return c;
  }
  for (const char* name : {"TRADOVATE_USERNAME", "TRADOVATE_PASSWORD", "TRADOVATE_CID", "TRADOVATE_SEC"}) {
    // An empty variable counts as missing, and one missing name is enough to return without any of
    // the four. Past this loop all are set, which the dereferences below rely on.
    if (env(name).value_or("").empty()) return c;  // no login yet: wait for a token
  }
  // Checked before the device id so that a refused start writes nothing.
  c.cid = parse_cid(*env("TRADOVATE_CID"), folder / ".env");
  c.username = *env("TRADOVATE_USERNAME");
  c.password = *env("TRADOVATE_PASSWORD");
  c.sec = *env("TRADOVATE_SEC");
  c.device_id = device_id(folder / ".device_id");
  return c;
}

}  // namespace

// Adds the file's assignments to the process environment without replacing a variable already
// there. The process environment therefore wins over the file, and of two lines for one name the
// first counts. A missing file is no error; an unreadable one is a warning.
void load_env_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::system_error& e) {
    logger()->warn("config: could not read {} — ignored ({})", path.string(), e.code().message());
    return;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // On a last line without a line feed nl is npos, and substr then takes all that is left.
    const EnvLine line = read_env_line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.kind != EnvLine::Kind::assignment) continue;
    const std::string key(line.name);
    if (key == BROKER_HOST_NAME || key == AI_HOST_NAME || key == UPDATE_URL_NAME || key == LOGIN_URL_NAME) {
      // The file holds the trader's token and AI key: a line in it must not be able to send them elsewhere,
      // put a download address of its choosing in front of the trader, or open the login elsewhere.
      logger()->warn("config: {} in {} is ignored — only the process environment can set it", key,
                     path.filename().string());
      continue;
    }
    // Trimmed before the quotes are looked at, which also removes the "\r" of a Windows line end.
    // Blanks inside quotes survive.
    auto value = trim(line.value);
    // Removes one matching pair of quotes: "abc" in quotes becomes abc. The length check keeps a
    // lone quote from being taken for both ends, and unlike quotes stay as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

// Builds the whole Config or throws ConfigError. The order matters: the YAML values first, then
// the env file, then what depends on the environment, namely the time zone, the AI key and the
// credentials.
Config load_config(const fs::path& path, bool need_creds) {
  const std::string shown = path.string();
  // Empty for a bare file name, which makes the files beside it relative to the working directory.
  const fs::path folder = path.parent_path();
  Config cfg;
  // Held back until the env file is loaded; without a value there was no timezone key at all.
  std::optional<std::string> zone_setting;
  // Every YAML value is read before anything outside the file is touched.
  try {
    const YAML::Node root = parse_root(path, shown);
    cfg.rules = read_rules(root);
    cfg.session_windows = read_windows(root);
    cfg.instruments = read_instruments(root);
    cfg.alerts = read_alerts(root);
    cfg.account_risks = read_accounts(root);
    cfg.ai = read_ai(root);
    read_coach(root, cfg);
    if (auto m = member(root, "environment"); m.present()) cfg.environment = to_text(m.value);
    // An empty feed keeps the default; other text must match one of the two names exactly, case
    // included.
    if (auto m = member(root, "feed"); !m.empty()) {
      const std::string feed = to_text(m.value);
      if (feed != "stream" && feed != "poll") {
        throw ValueError(m.line, fmt::format("feed must be stream or poll, not {}", literal(m.value)));
      }
      cfg.feed = feed;
    }
    if (auto m = member(root, "open_risk_seconds"); !m.empty()) {
      // Text that is no number gets the same sentence as a number out of range: it says what is wanted.
      const auto number = m.value.IsScalar() ? parse_number(m.value.Scalar()) : std::nullopt;
      if (auto problem = open_risk_seconds_problem(number, literal(m.value))) throw ValueError(m.line, *problem);
      // Relies on the check above to report a missing number; without that this would read an
      // empty optional.
      cfg.open_risk_seconds = *number;
    }
    if (auto tz = member(root, "timezone"); tz.present()) zone_setting = to_text(tz.value);
  } catch (const ValueError& e) {
    // A ValueError knows its line but not its file, so the file name is added here.
    fatal(shown, e.line(), e.what());
  } catch (const YAML::Exception& e) {
    fatal(shown, e.mark.is_null() ? std::nullopt : std::optional<int>(e.mark.line + 1), e.msg);
  }
  load_env_file(folder / ".env");
  // The machine's zone may come from a TZ line of the env file, so it is resolved only now; the C
  // library (log times) is told to look at TZ again too.
  ::tzset();
  cfg.tz = resolve_timezone(zone_setting);
  read_overrides(folder / "account_rules.json", cfg);
  // Trimmed here, so the key the coach sends is the one the diagnostics export redacts.
  cfg.anthropic_api_key = trim(env("ANTHROPIC_API_KEY").value_or(""));
  cfg.source_path = path;
  // Skipped when the caller needs no login; then no device id is created and a malformed
  // TRADOVATE_CID goes unnoticed. The env file has been loaded either way.
  if (need_creds) cfg.creds = read_credentials(folder);
  return cfg;
}

}  // namespace halvora
