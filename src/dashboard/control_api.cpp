/*
 * Each button of the page is answered here by one coroutine on the server's event loop, bound to
 * its path by add_control_routes. A handler that takes input reads it first and answers 400 before
 * anything has changed; handlers that alter state then act and call server.push() just before they
 * reply. Work outside the process goes through the ControlSeams held in server.control, whose
 * runner and voice catalog are made on first use and then shared by later requests. Slow work is
 * awaited or spawned, so the loop stays free. The functions after the unnamed namespace are plain
 * helpers these handlers share with other code.
 */
#include "dashboard/control_api.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "alerts/dispatcher.h"
#include "config/config_edit.h"
#include "config/presets.h"
#include "dashboard/api_body.h"
#include "dashboard/controller.h"
#include "dashboard/http_types.h"
#include "dashboard/server.h"
#include "dashboard/state.h"
#include "engine/engine.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/numbers.h"
#include "platform/reveal.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Reply = asio::awaitable<HttpResponse>;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.ui");
  return logger;
}

constexpr double DEFAULT_SNOOZE_MINUTES = 15;
constexpr std::string_view REDACTED = "[redacted]";

HttpResponse ok_reply(ojson body) { return HttpResponse::json(200, body); }

// Fills seams.runner as a side effect. Callers that need shared ownership call this first and then
// copy seams.runner, which is certain to be set from then on.
CommandRunner& runner_of(ControlSeams& seams) {
  if (!seams.runner) seams.runner = std::make_shared<SpawnRunner>();
  return *seams.runner;
}

VoiceCatalog& voices_of(ControlSeams& seams) {
  if (!seams.voices) {
    // The catalog takes the shared pointer itself, so the runner has to exist before the next line
    // copies it; without this call the catalog could be handed a null one.
    runner_of(seams);
    seams.voices = std::make_shared<VoiceCatalog>(seams.runner, seams.platform);
  }
  return *seams.voices;
}

// ---- sign out ----

// Longer than the desktop's own limit on the web engine's answer, so that one normally speaks first.
constexpr auto WEB_SESSION_ANSWER_LIMIT = std::chrono::seconds(15);

// Starts the desktop's clear and waits for its answer without blocking the loop: the answer comes on
// the desktop's thread and only wakes this coroutine through the loop. A late answer (after the limit,
// or after the loop is gone) finds nobody waiting and is dropped.
asio::awaitable<bool> web_session_cleared(const std::function<void(std::function<void(bool)>)>& clear) {
  // Shared by the coroutine and the desktop's callback, whichever lives longer, hence the
  // shared_ptr. The mutex guards waiting, answer and timer. The timer itself lives in the
  // coroutine's frame, so the pointer is valid only while waiting is true.
  struct Wait {
    std::mutex mu;
    bool waiting = true;
    std::optional<bool> answer;
    asio::steady_timer* timer = nullptr;
    asio::any_io_executor ex;
  };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, WEB_SESSION_ANSWER_LIMIT);
  auto wait = std::make_shared<Wait>();
  wait->timer = &timer;
  wait->ex = ex;
  // Runs on every way out, including a throw from clear or the coroutine being destroyed while
  // suspended. It is declared after the timer and so destroyed before it, which means the pointer
  // is null by the time the timer is gone.
  struct StopWaiting {
    std::shared_ptr<Wait> wait;
    ~StopWaiting() {
      std::lock_guard lock(wait->mu);
      wait->waiting = false;
      wait->timer = nullptr;
    }
  } stop_waiting{wait};

  // The mutex is not held during this call, so clear may answer at once on this same thread. Only
  // the first answer counts; a second one returns early.
  clear([wait](bool cleared) {
    std::lock_guard lock(wait->mu);
    if (!wait->waiting || wait->answer) return;
    wait->answer = cleared;
    // A timer must not be touched from two threads, so the cancel is handed to the loop. post
    // never runs its function inline, which matters because the mutex is still held here and the
    // function locks it again. The pointer is checked anew since the coroutine may have ended in
    // between.
    asio::post(wait->ex, [wait] {
      std::lock_guard inner(wait->mu);
      if (wait->timer) wait->timer->cancel();
    });
  });
  const auto answer = [&wait] {
    std::lock_guard lock(wait->mu);
    return wait->answer;
  };
  // An answer given while clear was still running is already stored, and waiting would then be
  // pointless. One that arrives after this check is still noticed, because its cancel is queued on
  // the loop and runs once the coroutine has suspended.
  if (!answer()) {
    // Woken by the answer (which cancels the timer) or by the limit.
    boost::system::error_code ec;
    // A cancelled wait reports an error, which would otherwise be thrown. The code goes into ec
    // and is ignored: whether an answer exists decides the outcome, not how the wait ended.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const std::optional<bool> got = answer();
  if (!got) throw std::runtime_error("no answer from the desktop");
  co_return *got;
}

Reply api_logout(UIServer& server) {
  if (server.controller == nullptr) co_return error_reply(400, "replay mode — nothing to sign out of");
  // Signing out of the broker comes first, so it holds even when the web login cannot be cleared.
  // Any failure after this is logged at debug and shows only as session_cleared false, while ok
  // stays true.
  server.controller->log_out();
  bool cleared = false;
  try {
    if (!server.control.clear_web_session) throw std::runtime_error("no native window holds a web login");
    cleared = co_await web_session_cleared(server.control.clear_web_session);
  } catch (const std::exception& e) {
    log()->debug("web session clear skipped: {}", log_text(e.what()));
  }
  server.push();
  co_return ok_reply({{"ok", true}, {"session_cleared", cleared}});
}

// ---- test alert ----

Reply api_test_alert(UIServer& server) {
  const Alert alert{"test", "urgent", "Test", std::string(TEST_ALERT_VOICE), std::string(TEST_ALERT_MESSAGE), ""};
  // These flags foretell for the reply what fire will do, so they are worked out from the settings
  // before it is called. With voice on, the dispatcher muted and no snooze, the reply says
  // on_screen true and spoken false; under a snooze, held is true and the other three are false.
  bool spoken = server.config().alerts.voice;
  bool pushed = server.control.push_enabled && server.control.push_enabled();
  bool held = false;
  if (AlertDispatcher* d = server.dispatcher) {
    // A snooze drops an urgent alert whole: it is neither shown, nor pushed, nor spoken.
    held = d->snooze_left_s() > 0;
    if (d->mute()) spoken = false;
    d->forget(alert.key);  // a test never counts as a repeat
    d->fire(alert);
  } else {
    server.note_alert(alert);
  }
  co_return ok_reply({{"ok", true},
                      {"on_screen", !held},
                      {"spoken", spoken && !held},
                      {"pushed", pushed && !held},
                      {"held", held}});
}

// ---- start at login ----

Reply api_autostart(UIServer& server, const HttpRequest& request) {
  auto body = body_object(request);
  if (!body) co_return body.refusal();
  // Asking for the value as JSON keeps a wrong type from throwing. Only a literal true switches it
  // on: a missing member, null, 1 or "true" all count as a request to switch off.
  const bool want = body->value("enabled", ojson()) == true;
  StartAtLogin* switch_ = server.control.start_at_login.get();
  bool ok = false;
  if (switch_ != nullptr) {
    ok = want ? switch_->enable() : switch_->disable();
  } else {
    get_logger("kestrin.autostart")
        ->warn("could not {} start-at-login: not available on this system", want ? "enable" : "disable");
  }
  // Asked back from the switch instead of taken from the request, so after a failed enable the
  // page shows the state that really holds.
  server.autostart = switch_ != nullptr && switch_->is_enabled();
  server.push();
  co_return ok_reply({{"ok", ok}, {"enabled", server.autostart}});
}

// ---- snooze ----

Reply api_snooze(UIServer& server, const HttpRequest& request) {
  AlertDispatcher* d = server.dispatcher;
  if (d == nullptr) co_return error_reply(503, "no dispatcher");
  auto body = body_object(request);
  if (!body) co_return body.refusal();
  // A cancel wins over any minutes in the same body, which are then not even checked.
  if (body->value("cancel", ojson()) == true) {
    d->unsnooze();
    log()->info("snooze cancelled — call-outs live again");
  } else {
    // A missing member and an explicit null look the same here and both give the default: {}
    // snoozes for 15 minutes, {"minutes": 5} for 5, and {"minutes": "5"} is refused.
    const ojson minutes = body->value("minutes", ojson());
    if (!minutes.is_null() && !minutes.is_number()) co_return error_reply(400, "minutes must be a number");
    d->snooze(minutes.is_null() ? DEFAULT_SNOOZE_MINUTES : minutes.get<double>());
  }
  server.push();
  co_return ok_reply({{"ok", true}, {"snooze_left_s", d->snooze_left_s()}, {"snoozes_used", d->snoozes_used()}});
}

// ---- forgive the day ----

Reply api_reset_today(UIServer& server) {
  Engine& engine = server.engine();
  // The limit is looked up for each state separately, as accounts may have rules of their own.
  for (SessionState& state : engine.states) state.forgive_today(engine.rules_for(state).daily_loss_limit);
  log()->info("today's counters reset by the user (trades/streak/cooldown/flags cleared; P&L kept)");
  server.push();
  co_return ok_reply({{"ok", true}});
}

// ---- diagnostics ----

std::tm local_tm(std::chrono::system_clock::time_point t) {
  // Converts with the time zone of the process, not the configured one, which the diagnostics list
  // on a line of its own. localtime_r fills the caller's tm, so no buffer is shared with other
  // threads.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm;
}

// Collects the values to be struck from the diagnostics. Unset ones may come along as empty
// strings, since redact_secrets skips those. A credential added to the configuration has to be
// added here too, or it is not looked for.
std::vector<std::string> current_secrets(const Config& cfg) {
  std::vector<std::string> secrets = {cfg.creds.access_token, cfg.creds.password, cfg.creds.sec,
                                      cfg.anthropic_api_key};
  for (const char* key : {"discord_webhook", "ntfy_topic"}) {
    auto it = cfg.alerts.push.find(key);
    if (it == cfg.alerts.push.end() || !it->is_string()) continue;
    // The notifier uses the value trimmed, so that form counts as well.
    const std::string& value = it->get_ref<const std::string&>();
    secrets.push_back(value);
    // For " abc\n" the first other character is at 1 and the last at 3, so three characters from 1
    // are taken: "abc". A value of nothing but blanks has no trimmed form.
    const auto first = value.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      secrets.push_back(value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1));
    }
  }
  return secrets;
}

std::string diagnostics_text(UIServer& server, const std::tm& local) {
  const Engine& engine = server.engine();
  const Config& cfg = server.config();
  ojson accounts = ojson::object();
  for (const auto& [aid, name] : engine.accounts) accounts[std::to_string(aid)] = name;
  // With the replace handler, bytes that are not valid UTF-8 become a replacement character. The
  // default handler would throw, and one odd account name would cost the whole file.
  auto dump = [](const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); };
  const std::string conn = server.controller != nullptr ? server.controller->status() : "replay";

  std::vector<std::string> lines = {
      fmt::format("Halvora diagnostics — v{} — {:04}-{:02}-{:02}T{:02}:{:02}:{:02}", HALVORA_VERSION,
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec),
      fmt::format("mode={} conn={}", server.mode(), conn),
      fmt::format("tz={} env={}", cfg.tz.name(), log_text(cfg.environment)),
      "rules=" + dump(rules_payload(engine, cfg)),
      "structure=" + dump(structure_payload(cfg)),
      "overrides=" + dump(cfg.account_rule_overrides),
      "accounts=" + dump(accounts),
      fmt::format("snoozes_used={}", server.dispatcher != nullptr ? server.dispatcher->snoozes_used() : 0),
      "",
      "── recent log ──",
  };
  for (std::string& line : log_ring_lines()) lines.push_back(std::move(line));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  // Redaction runs over the joined text, so settings and log lines are covered alike. Anything
  // appended after this point would escape it.
  return redact_secrets(std::move(text), current_secrets(cfg));
}

// Shows the file without holding up the reply; a file manager that will not show it costs a log line.
asio::awaitable<void> reveal_in_background(std::shared_ptr<CommandRunner> runner, DeliveryPlatform platform,
                                           fs::path file) {
  // This runs on after the handler has replied, so its arguments are taken by value; the
  // shared_ptr keeps the runner alive until the file manager's command is done.
  co_await reveal_file(*runner, platform, std::move(file));
}

Reply api_diagnostics(UIServer& server) {
  ControlSeams& seams = server.control;
  // The clock is read once, so the time in the file's name and the one in its first line agree.
  const auto now = seams.clock ? seams.clock() : std::chrono::system_clock::now();
  const std::tm local = local_tm(now);
  fs::path file;
  try {
    if (!server.data_dir()) throw std::runtime_error("no data folder");
    file = *server.data_dir() / diagnostics_file_name(local);
    // Owner-only: the file shows account names and the trader's setup.
    write_file_atomic(file, diagnostics_text(server, local), fs::perms::owner_read | fs::perms::owner_write);
  } catch (const std::exception& e) {
    log()->warn("could not write diagnostics: {}", log_text(e.what()));
    co_return error_reply(500, "could not write the file");
  }
  // Makes sure seams.runner is set before it is copied into the background task. That task starts
  // only once the file is written, and its failure can no longer change the reply, so the
  // completion handler just logs it.
  runner_of(seams);
  asio::co_spawn(co_await asio::this_coro::executor, reveal_in_background(seams.runner, seams.platform, file),
                 [](std::exception_ptr error) {
                   if (error) log()->warn("could not reveal diagnostics: {}", log_text(what_of(error)));
                 });
  co_return ok_reply({{"ok", true}, {"path", file.string()}, {"shown_in", file_manager_name(seams.platform)}});
}

// ---- first-run preset ----

// A preset position: a whole JSON number; anything else picks no preset.
std::optional<long long> preset_index(const ojson& body, const char* key) {
  const ojson value = body.value(key, ojson());
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    // JSON written as 2.0 parses as a float, so it is accepted when converting to a whole number
    // and back changes nothing: 2.0 gives 2, while 2.5 gives no index.
    const double d = value.get<double>();
    if (const auto whole = whole_number(d); whole && static_cast<double>(*whole) == d) return whole;
  }
  return std::nullopt;
}

// The preset's values into config.yaml, in the order they were applied; a file that cannot be written
// is the rewriter's to log, and the rules hold for this run either way.
void persist_preset(const Config& cfg, const PresetAccount& row) {
  ConfigChanges changes;
  for (const auto& [field, value] : GUARD) changes.emplace_back(std::string(field), value);
  // The file gets the user's own limit derived from the firm's figure, not the firm's limit
  // itself. It is computed the same way for the log line in api_onboard.
  changes.emplace_back("daily_loss_limit", own_limit(row.firm_limit));
  changes.emplace_back("max_contracts", row.max_contracts);
  persist_config(cfg, changes);
}

// Failing here is only logged at debug, so onboarding still answers ok; without the file, nothing
// on disk records that the first run is over.
void write_onboarded_flag(const UIServer& server) {
  try {
    if (!server.data_dir()) throw std::runtime_error("no data folder");
    write_file_atomic(*server.data_dir() / ONBOARDED_FLAG_FILE, "1");
  } catch (const std::exception& e) {
    log()->debug("could not write onboarded flag: {}", log_text(e.what()));
  }
}

Reply api_onboard(UIServer& server, const HttpRequest& request) {
  const auto read = body_object(request);
  if (read.too_deep()) co_return read.refusal();
  // An unreadable body counts as empty. It then asks for no skip and names no firm or account, so
  // it ends as "unknown preset" instead of a JSON error.
  const ojson body = read.value_or(ojson::object());
  ojson applied = nullptr;
  if (body.value("skip", ojson()) != true) {
    const auto firm = preset_index(body, "firm");
    const auto account = preset_index(body, "account");
    const PresetAccount* row = firm && account ? find_preset(*firm, *account) : nullptr;
    if (row == nullptr) co_return error_reply(400, "unknown preset");
    // Nothing has changed before this point, so a refused preset leaves the rules and the
    // first-run flag alone. The running rules are changed first and the file after them. PRESETS
    // is indexed below only because find_preset returned a row for this firm.
    apply_preset(server.config().rules, *row);
    persist_preset(server.config(), *row);
    const std::string name =
        fmt::format("{} {}", PRESETS[static_cast<std::size_t>(*firm)].firm, row->label);
    log()->info("first-run preset applied: {} (your limit ${} vs firm ${})", name, own_limit(row->firm_limit),
                row->firm_limit);
    applied = name;
  }
  // Reached both by a skip and by an applied preset; after a skip, applied is still null in the
  // reply.
  write_onboarded_flag(server);
  server.push();
  co_return ok_reply({{"ok", true}, {"applied", applied}});
}

// ---- voices ----

Reply api_voices(UIServer& server) {
  ControlSeams& seams = server.control;
  const std::vector<Voice> voices = co_await voices_of(seams).list();
  ojson list = ojson::array();
  bool has_premium = false;
  for (const Voice& v : voices) {
    list.push_back({{"name", v.name}, {"locale", v.locale}, {"quality", v.quality}, {"label", v.label}});
    // One voice of quality 2 is enough to count as premium, and that choice also picks the wording
    // of the hint.
    has_premium = has_premium || v.quality == 2;
  }
  co_return ok_reply({{"voices", std::move(list)},
                      {"current", server.config().alerts.voice_name},
                      {"has_premium", has_premium},
                      {"hint", voice_hint(seams.platform, has_premium)}});
}

Reply api_voice_test(UIServer& server, const HttpRequest& request) {
  const auto read = body_object(request);
  if (read.too_deep()) co_return read.refusal();
  const ojson body = read.value_or(ojson::object());
  const ojson asked = body.value("voice", ojson());
  if (!asked.is_null() && !asked.is_string()) co_return error_reply(400, "unknown voice — pick one from the list");
  std::string voice = asked.is_string() ? asked.get<std::string>() : "";
  // A missing, null or empty voice, or an unreadable body, falls back to the configured one. That
  // may be empty as well; if the audition then names no voice, the reply says "system default".
  if (voice.empty()) voice = server.config().alerts.voice_name;
  // Kept as a string in the coroutine's frame, because it is used again for the reply after the
  // audition has been awaited.
  const std::string line(toned_sample(server.config().tone));
  const Audition result = co_await voices_of(server.control).audition(voice, line);
  if (result.outcome == Audition::Outcome::unknown_voice) {
    co_return error_reply(400, "unknown voice — pick one from the list");
  }
  if (result.outcome == Audition::Outcome::failed) {
    log()->warn("voice audition failed: {}", log_text(result.detail));
    co_return error_reply(500, "could not speak");
  }
  co_return ok_reply(
      {{"ok", true}, {"spoke", line}, {"voice", result.voice.empty() ? std::string("system default") : result.voice}});
}

}  // namespace

// The views returned here point at string literals and stay valid for the whole run. Tones are
// matched exactly, so "Firm" gets the plain line.
std::string_view toned_sample(std::string_view tone) {
  if (tone == "firm") return "New NQ 30 seconds after a loss — inside your revenge window. Make sure this is a setup.";
  if (tone == "blunt") {
    return "You bought NQ back 30 seconds after a loss. That's not a setup — that's you trying to get even. Don't.";
  }
  if (tone == "brutal") {
    return "30 seconds after a loss and you're straight back into NQ. Be honest — you didn't analyse a thing, you "
           "just wanted the feeling to stop.";
  }
  return "That's not a setup — that's you trying to get even.";
}

std::string_view voice_hint(DeliveryPlatform platform, bool has_premium) {
  if (platform == DeliveryPlatform::mac) {
    if (has_premium) return "Tip: Premium and Siri voices sound far more human than the defaults.";
    return "These are the basic voices. System Settings → Accessibility → Spoken Content → System Voice → Manage "
           "Voices — download a Siri or Premium voice, then restart Halvora.";
  }
  // Every platform other than mac gets this text, whatever has_premium says.
  return "These are the espeak-ng voices of this computer. More voices come with your distribution's speech "
         "packages — install one, then restart Halvora.";
}

std::string diagnostics_file_name(const std::tm& local) {
  // tm counts years from 1900 and months from 0, so 126 and 2 are written as 2026 and 03.
  // Zero-padded fields make the names sort by time.
  return fmt::format("diagnostics-{:04}{:02}{:02}-{:02}{:02}{:02}.txt", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  // Every form a secret can take in the file: as it is, escaped inside a JSON string, escaped for a log line.
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    forms.push_back(secret);
    const std::string json = ojson(secret).dump(-1, ' ', false, ojson::error_handler_t::replace);
    // dump puts quotes around the string, and inside other JSON the secret stands without them.
    // The secret a"b dumps to six characters, and the four between the outer quotes, a\"b, are
    // what to look for.
    forms.push_back(json.substr(1, json.size() - 2));
    forms.push_back(log_text(secret));
  }
  // Longest first, so a secret that holds another is replaced whole.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Were "abc" replaced before "abcd", the text "abcd" would become "[redacted]d" and give away
  // the rest.
  for (const std::string& form : forms) {
    // An empty form would match everywhere, and since each insertion lengthens the text by as much
    // as the search advances, the loop below would never end.
    if (form.empty()) continue;
    // The search goes on behind the inserted marker. Starting again at the same place would loop
    // forever on a secret such as "red", which the marker itself contains.
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + REDACTED.size())) {
      text.replace(at, form.size(), REDACTED);
    }
  }
  return text;
}

std::function<asio::awaitable<bool>(std::string)> voice_name_check(ControlSeams& seams) {
  // The catalog is looked up at each call, not when the function is built, so creating the check
  // starts nothing and it shares the catalog the voice endpoints use.
  return [&seams](std::string name) { return voices_of(seams).knows(std::move(name)); };
}

void add_control_routes(RouteTable& routes, UIServer& server) {
  // The handlers capture this pointer by value. Their coroutines start only when awaited and read
  // the request then, so whoever calls a handler must keep the request alive until its coroutine
  // has finished.
  UIServer* s = &server;
  routes.add("POST", "/api/logout", [s](const HttpRequest&) { return api_logout(*s); });
  routes.add("POST", "/api/test-alert", [s](const HttpRequest&) { return api_test_alert(*s); });
  routes.add("POST", "/api/autostart", [s](const HttpRequest& r) { return api_autostart(*s, r); });
  routes.add("POST", "/api/snooze", [s](const HttpRequest& r) { return api_snooze(*s, r); });
  routes.add("POST", "/api/reset-today", [s](const HttpRequest&) { return api_reset_today(*s); });
  routes.add("POST", "/api/diagnostics", [s](const HttpRequest&) { return api_diagnostics(*s); });
  routes.add("POST", "/api/onboard", [s](const HttpRequest& r) { return api_onboard(*s, r); });
  routes.add("GET", "/api/voices", [s](const HttpRequest&) { return api_voices(*s); });
  routes.add("POST", "/api/voice-test", [s](const HttpRequest& r) { return api_voice_test(*s, r); });
}

}  // namespace halvora
