/*
 * Handles the four POST endpoints that change settings while the program runs. A handler parses
 * the body, reads the fields it knows into local values, and touches the shared config only once
 * nothing can be refused any more. It then writes the file, logs one line, calls the push callback
 * and answers with the setting as it now stands in the config. That order matters: the push and
 * the reply both have to see the new values. api_coach is a coroutine because it may wait for a
 * voice lookup; the other handlers run straight through and are wrapped to fit the same route
 * type.
 */
#include "dashboard/settings_api.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/config_blocks.h"
#include "config/config_edit.h"
#include "dashboard/api_body.h"
#include "dashboard/settings_values.h"
#include "dashboard/state.h"
#include "engine/engine.h"
#include "platform/log.h"

namespace halvora {
namespace {

using namespace settings;

auto logger() { return get_logger("kestrin.ui"); }

// Both bounds are allowed values. The whole flag picks the reader for the field and also decides
// whether the value is stored as a JSON integer or a floating number.
struct RuleRange {
  std::string_view field;
  bool whole;
  double min;
  double max;
};

// The later rules take 0 for off.
constexpr std::array<RuleRange, 10> RULE_RANGES = {{{"daily_loss_limit", false, 1, 1'000'000},
                                                    {"max_trades_per_day", true, 1, 1000},
                                                    {"max_consecutive_losses", true, 1, 100},
                                                    {"cooldown_minutes", true, 0, 1440},
                                                    {"revenge_window_seconds", true, 0, 3600},
                                                    {"max_contracts", true, 1, 10000},
                                                    {"weekly_loss_limit", false, 0, 10'000'000},
                                                    {"daily_profit_target", false, 0, 1'000'000},
                                                    {"profit_giveback_pct", true, 1, 100},
                                                    {"max_loss_per_trade", false, 0, 1'000'000}}};

// Capitalised spelling for log lines only; the JSON replies carry a real boolean.
const char* py_bool(bool b) { return b ? "True" : "False"; }

// Outside text in single quotes, safe for one log line.
std::string in_quotes(std::string_view text) { return "'" + log_text(text) + "'"; }

// A map of settings as one log line shows it: {'tone': 'firm', 'opacity': 85}.
std::string settings_text(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Only the keys are quoted here, so a caller passes text values through in_quotes first and
  // numbers as they are. In the format string the doubled braces print one literal brace each, so
  // an empty list shows as {}.
  std::vector<std::string> parts;
  for (const auto& [key, value] : entries) parts.push_back(fmt::format("'{}': {}", key, value));
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

// An integer keeps its plain form, so 5 is logged as 5; a floating value goes through yaml_number.
std::string number_text(const ojson& v) { return v.is_number_integer() ? v.dump() : yaml_number(v.get<double>()); }

// Lets a handler that finishes at once share the route signature of api_coach. The handler has
// already run when this is called, because its response is the argument; awaiting the result only
// hands that response over.
boost::asio::awaitable<HttpResponse> ready(HttpResponse response) { co_return response; }

// A failed file write is still status 200 with ok true, because the live change holds; only the
// saved flag tells the two outcomes apart.
HttpResponse saved_reply(bool saved, std::string_view key, ojson payload) {
  return HttpResponse::json(200, {{"ok", true}, {"saved", saved}, {std::string(key), std::move(payload)}});
}

}  // namespace

// One request does one of three things: with reset_override it drops an account's override, with
// an account name it stores the fields as that account's override, and otherwise it changes the
// global rules. The field checks run first in all three cases, so a bad number refuses even a
// reset.
HttpResponse api_rules(const HttpRequest& request, SettingsContext& ctx) {
  const auto body = body_object(request);
  if (!body) return body.refusal();
  // Checked in full, in table order, before anything changes.
  ojson fields = ojson::object();
  // Driven by the table and not by the body, so keys outside the table are ignored and absent
  // fields stay out of the result.
  for (const auto& r : RULE_RANGES) {
    auto it = body->find(std::string(r.field));
    if (it == body->end()) continue;
    std::optional<double> value;
    // whole_value cuts the fraction before the range is tested. For max_contracts 0.5 becomes 0
    // and is refused, while 2.9 becomes 2 and is accepted.
    if (r.whole) {
      value = whole_value(*it);
    } else {
      value = finite_number(*it);
    }
    if (!value) return error_reply(400, fmt::format("{} must be a number", r.field));
    if (*value < r.min || *value > r.max) {
      return error_reply(400, fmt::format("{} out of range ({}\u2013{})", r.field, r.min, r.max));
    }
    // The cast comes after the range test, so the value is known to fit. The integer or floating
    // type chosen here decides further down how the rule is written to the file.
    fields[std::string(r.field)] = r.whole ? ojson(static_cast<long long>(*value)) : ojson(*value);
  }
  const ojson* account = body->contains("account") ? &body->at("account") : nullptr;
  // A missing, null or blank account ends up as an empty name, which means the global rules.
  const std::string name = account ? trim(value_text(*account)) : "";
  auto& overrides = ctx.cfg.account_rule_overrides;

  // Only a JSON true counts; 1 or the text "true" does not start a reset.
  if (body->value("reset_override", ojson()) == true) {
    // With nothing to remove the reply reports success without a write or a push, so sending the
    // same reset twice is no error.
    if (name.empty() || !overrides.contains(name)) {
      return saved_reply(true, "rules", rules_payload(ctx.engine, ctx.cfg));
    }
    // The map is changed before the write because persist_overrides is given nothing but the
    // config.
    overrides.erase(name);
    const bool saved = persist_overrides(ctx.cfg);
    logger()->info("rules override removed for {} (saved={})", in_quotes(name), py_bool(saved));
    ctx.push();
    return saved_reply(saved, "rules", rules_payload(ctx.engine, ctx.cfg));
  }
  if (fields.empty()) return error_reply(400, "no valid rule fields");

  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& [field, value] : fields.items()) shown.emplace_back(field, number_text(value));
  bool saved = false;
  if (!name.empty()) {
    // The override is replaced as a whole: fields not given fall back to the global values.
    overrides[name] = fields;
    saved = persist_overrides(ctx.cfg);
    logger()->info("rules override for {}: {} (saved={})", in_quotes(name), settings_text(shown), py_bool(saved));
  } else {
    // The live rules take every value as a double, while the list for the file keeps integers as
    // integers, so a whole rule is not written with a fraction.
    ConfigChanges changes;
    for (const auto& [field, value] : fields.items()) {
      const bool later = std::find(EXTRA_RULE_FIELD_NAMES.begin(), EXTRA_RULE_FIELD_NAMES.end(), field) !=
                         EXTRA_RULE_FIELD_NAMES.end();
      // A later rule sent back unchanged needs no line: a file from before it existed still saves.
      if (later && ctx.cfg.rules.get(field) == value.get<double>()) continue;
      ctx.cfg.rules.set(field, value.get<double>());
      if (value.is_number_integer()) {
        changes.emplace_back(field, value.get<long long>());
      } else {
        changes.emplace_back(field, value.get<double>());
      }
    }
    saved = persist_config(ctx.cfg, changes);
    logger()->info("rules updated: {} (saved={})", settings_text(shown), py_bool(saved));
  }
  ctx.push();
  return saved_reply(saved, "rules", rules_payload(ctx.engine, ctx.cfg));
}

// The request and the context pointer are taken by value so that they outlive a suspension.
// Checking is more lenient than in api_rules: an unusable tone, voice, edge or opacity is dropped
// and the other fields still apply. Only a bad account row refuses the whole request.
boost::asio::awaitable<HttpResponse> api_coach(HttpRequest request, std::shared_ptr<SettingsContext> ctx) {
  const auto body = body_object(request);
  if (!body) co_return body.refusal();
  Config& cfg = ctx->cfg;

  // Every field is read and checked before any is applied.
  std::optional<std::string> tone, voice_name, edge;
  // An empty optional means the field was not sent or not usable; the second half of the function
  // looks at nothing else.
  std::optional<bool> speak;
  std::optional<int> opacity;
  std::optional<std::vector<AccountRisk>> rows;
  // The tone must match in lower case exactly, whereas edge below is lowered first: "Soft" is
  // taken, "Firm" is not.
  if (auto it = body->find("tone"); it != body->end() && it->is_string()) {
    const auto t = it->get<std::string>();
    if (t == "firm" || t == "blunt" || t == "brutal") tone = t;
  }
  // Any JSON type is accepted. Text is true unless it is empty, so even "0" turns speech on, and
  // null turns it off.
  if (auto it = body->find("speak"); it != body->end()) speak = truthy(*it);
  if (auto it = body->find("voice_name"); it != body->end() && (it->is_string() || it->is_null())) {
    const std::string name = cut(trim(value_text(*it)), 60);
    // The one place where this handler can suspend. The config is still untouched here, so
    // whatever runs in the meantime sees the old settings complete.
    if (name.empty() || (ctx->known_voice && co_await ctx->known_voice(name))) voice_name = name;
  }
  if (auto it = body->find("edge"); it != body->end() && it->is_string()) {
    std::string e = it->get<std::string>();
    for (char& c : e) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (e == "off" || e == "soft" || e == "strong") edge = e;
  }
  if (auto it = body->find("opacity"); it != body->end()) {
    // Out of range is pulled in, not refused: 10 becomes 30 and 250 becomes 100. Clamping the
    // double before the cast keeps a huge number from overflowing the int.
    if (auto w = whole_value(*it)) opacity = static_cast<int>(std::clamp(*w, 30.0, 100.0));
  }
  if (auto it = body->find("accounts"); it != body->end() && it->is_array()) {
    // An empty list is valid and removes every risk row.
    auto checked = read_risk_rows(*it);
    if (auto* error = std::get_if<std::string>(&checked)) co_return error_reply(400, *error);
    rows = std::move(std::get<std::vector<AccountRisk>>(checked));
  }
  if (!tone && !speak && !voice_name && !edge && !opacity && !rows) co_return error_reply(400, "nothing to change");

  ConfigChanges changes;
  std::vector<std::pair<std::string, std::string>> shown;
  if (tone) {
    cfg.tone = *tone;
    changes.emplace_back("tone", *tone);
    shown.emplace_back("tone", in_quotes(*tone));
  }
  // The request calls this field speak, but the file and the log call it voice.
  if (speak) {
    cfg.alerts.voice = *speak;
    changes.emplace_back("voice", *speak);
    shown.emplace_back("voice", py_bool(*speak));
  }
  if (voice_name) {
    cfg.alerts.voice_name = *voice_name;
    changes.emplace_back("voice_name", *voice_name);
    shown.emplace_back("voice_name", in_quotes(*voice_name));
  }
  if (edge) {
    cfg.edge = *edge;
    changes.emplace_back("edge", *edge);
    shown.emplace_back("edge", in_quotes(*edge));
  }
  if (opacity) {
    cfg.opacity = *opacity;
    changes.emplace_back("opacity", *opacity);
    shown.emplace_back("opacity", std::to_string(*opacity));
  }
  if (rows) {
    // The rows are not added to the change list; they form a block of the file with a write of its
    // own below.
    cfg.account_risks = std::move(*rows);
    shown.emplace_back("accounts", fmt::format("{} rows", cfg.account_risks.size()));
  }

  bool saved = true;
  if (!changes.empty()) saved = persist_config(cfg, changes) && saved;
  // The optional still counts as set after its contents were moved out. The call stands left of &&
  // so that the rows are written even when the first write failed.
  if (rows) saved = replace_yaml_block(cfg, "accounts", accounts_block(cfg.account_risks)) && saved;
  logger()->info("coach settings updated: {} (saved={})", settings_text(shown), py_bool(saved));
  ctx->push();
  co_return saved_reply(saved, "coach", coach_payload(cfg));
}

// A section of the wrong JSON type is treated as not sent, while a bad entry inside a section
// refuses the whole request.
HttpResponse api_structure(const HttpRequest& request, SettingsContext& ctx) {
  const auto body = body_object(request);
  if (!body) return body.refusal();
  Config& cfg = ctx.cfg;

  // All sections are checked before any is applied, so a rejection changes nothing.
  std::optional<std::vector<SessionWindow>> windows;
  std::optional<std::vector<std::pair<std::string, double>>> instruments;
  std::optional<std::vector<AccountRisk>> rows;
  std::vector<std::string> given;
  if (auto it = body->find("session_windows"); it != body->end() && it->is_array()) {
    auto checked = read_windows(*it);
    if (auto* error = std::get_if<std::string>(&checked)) return error_reply(400, *error);
    // Index 0 is the section and index 1 the error sentence, already ruled out by the line above.
    windows = std::move(std::get<0>(checked));
    given.emplace_back("session_windows");
  }
  if (auto it = body->find("instruments"); it != body->end() && it->is_object()) {
    auto checked = read_instruments(*it);
    if (auto* error = std::get_if<std::string>(&checked)) return error_reply(400, *error);
    instruments = std::move(std::get<0>(checked));
    given.emplace_back("instruments");
  }
  if (auto it = body->find("accounts"); it != body->end() && it->is_array()) {
    auto checked = read_risk_rows(*it);
    if (auto* error = std::get_if<std::string>(&checked)) return error_reply(400, *error);
    rows = std::move(std::get<0>(checked));
    given.emplace_back("accounts");
  }
  if (given.empty()) return error_reply(400, "nothing to change");

  // Contents are replaced in place: the engine and the server hold these very containers.
  if (windows) cfg.session_windows = std::move(*windows);
  if (instruments) cfg.instruments = std::move(*instruments);
  if (rows) cfg.account_risks = std::move(*rows);

  bool saved = true;
  // Unlike in api_coach, the first failed write stops the later ones. The live config has all the
  // sections by then, and the reply reports saved as false.
  if (saved && windows) saved = replace_yaml_block(cfg, "session_windows", windows_block(cfg.session_windows));
  if (saved && instruments) saved = replace_yaml_block(cfg, "instruments", instruments_block(cfg.instruments));
  if (saved && rows) saved = replace_yaml_block(cfg, "accounts", accounts_block(cfg.account_risks));
  logger()->info("structure updated ({}) saved={}", fmt::join(given, ", "), py_bool(saved));
  ctx.push();
  return saved_reply(saved, "structure", structure_payload(cfg));
}

HttpResponse api_open_risk(const HttpRequest& request, SettingsContext& ctx) {
  const auto body = body_object(request);
  if (!body) return body.refusal();
  const auto it = body->find("open_risk_seconds");
  if (it == body->end()) return error_reply(400, "nothing to change");
  // Numeric text such as "5" is accepted as well as a JSON number.
  const auto every = finite_number(*it);
  if (!every) return error_reply(400, "open_risk_seconds must be a number");
  if (auto problem = open_risk_seconds_problem(every, yaml_number(*every))) return error_reply(400, *problem);
  const double seconds = *every == 0 ? 0.0 : *every;  // no "-0" in the file
  ctx.cfg.open_risk_seconds = seconds;
  const bool saved = persist_top_level(ctx.cfg, "open_risk_seconds", seconds);
  logger()->info("open_risk_seconds updated: {} (saved={})", yaml_number(seconds), py_bool(saved));
  ctx.push();
  return HttpResponse::json(200, {{"ok", true}, {"saved", saved}, {"open_risk_seconds", seconds}});
}

// Each route holds its own shared pointer, which keeps the context alive as long as the table
// keeps the routes. The coach route passes that pointer on, because its coroutine is still running
// after the lambda has returned.
void add_settings_routes(RouteTable& routes, std::shared_ptr<SettingsContext> ctx) {
  routes.add("POST", "/api/rules", [ctx](const HttpRequest& request) { return ready(api_rules(request, *ctx)); });
  routes.add("POST", "/api/coach", [ctx](const HttpRequest& request) { return api_coach(request, ctx); });
  routes.add("POST", "/api/structure",
             [ctx](const HttpRequest& request) { return ready(api_structure(request, *ctx)); });
  routes.add("POST", "/api/open-risk",
             [ctx](const HttpRequest& request) { return ready(api_open_risk(request, *ctx)); });
}

}  // namespace halvora
