#pragma once
// The trader's settings: one Config record loaded once at start and shared by reference.

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/clock.h"

namespace halvora {

using ojson = nlohmann::ordered_json;

/// The six rule field names; every list of rule fields follows this order.
inline constexpr std::array<std::string_view, 6> RULE_FIELD_NAMES = {
    "daily_loss_limit",       "max_trades_per_day",     "max_consecutive_losses",
    "cooldown_minutes",       "revenge_window_seconds", "max_contracts"};

/// Rule fields added later, each off (0) unless set; older files lack them, so their absence is no warning.
inline constexpr std::array<std::string_view, 4> EXTRA_RULE_FIELD_NAMES = {
    "weekly_loss_limit", "daily_profit_target", "profit_giveback_pct", "max_loss_per_trade"};

/// Every rule field: the six, then the later ones. Overrides, payloads and the settings panel follow it.
inline constexpr std::array<std::string_view, 10> ALL_RULE_FIELD_NAMES = {
    "daily_loss_limit",   "max_trades_per_day",  "max_consecutive_losses", "cooldown_minutes",
    "revenge_window_seconds", "max_contracts",   "weekly_loss_limit",      "daily_profit_target",
    "profit_giveback_pct",    "max_loss_per_trade"};

/// Fields counted in dollars (fractions allowed); the others are whole numbers.
bool is_dollar_rule_field(std::string_view field);

struct Rules {
  double daily_loss_limit = 300;  // dollars; 0 or less switches the daily-loss and budget checks off
  int max_trades_per_day = 9;
  int max_consecutive_losses = 3;
  int cooldown_minutes = 15;
  int revenge_window_seconds = 180;
  int max_contracts = 5;
  double weekly_loss_limit = 0;    // dollars, Monday to Sunday; 0 = off
  double daily_profit_target = 0;  // dollars; 0 = off
  int profit_giveback_pct = 50;    // share of the target given back after hitting it that draws a warning
  double max_loss_per_trade = 0;   // dollars one round trip may lose; 0 = off

  /// Field value by name as a number (daily_loss_limit as dollars, the rest whole); throws on an unknown name.
  double get(std::string_view field) const;
  /// Sets a field by name; whole-number fields keep the whole part (toward zero). Throws on an unknown name.
  void set(std::string_view field, double value);
  bool operator==(const Rules&) const = default;
};

/// The defaults every missing rule field takes.
inline const Rules RULE_DEFAULTS{};

struct AlertSettings {
  bool voice = true;
  bool notifications = true;
  std::string voice_name;
  int min_repeat_seconds = 45;
  ojson push = ojson::object();  // ntfy_topic, discord_webhook
};

struct Credentials {
  std::string username;
  std::string password;
  long long cid = 0;
  std::string sec;
  std::string app_id = "Kestrin";
  std::string app_version = "0.1.0";
  std::string device_id;
  std::string access_token;
};

/// One prop-firm account row of the risk cockpit.
struct AccountRisk {
  std::string match;
  double start_balance = 0;
  double max_drawdown = 0;
  bool trailing = true;
  double profit_target = 0;
};

struct Config {
  std::string environment = "demo";
  TimeZone tz;
  Rules rules;
  std::vector<SessionWindow> session_windows;
  std::vector<std::pair<std::string, double>> instruments;  // symbol prefix -> dollars per point, file order
  AlertSettings alerts;
  ojson ai = ojson::object();
  std::vector<AccountRisk> account_risks;
  std::string anthropic_api_key;
  Credentials creds;
  std::optional<std::filesystem::path> source_path;
  std::string tone = "blunt";
  double opacity = 100;
  std::string edge = "soft";
  /// How live data arrives: "stream" (the broker's push feed, the REST poll reconciling beside it) or
  /// "poll" (the REST poll alone).
  std::string feed = "stream";
  /// Seconds between reads of an open account's P&L while it holds a position; 0 switches them off.
  double open_risk_seconds = 2;
  // override key -> {rule field -> number}, insertion order; fields kept in RULE_FIELD_NAMES order
  ojson account_rule_overrides = ojson::object();

  /// The rules in force for the account: the base rules, or the governing override laid over them.
  Rules rules_for(std::string_view account_name) const;
  /// The override key that governs the account, if any (same answer rules_for acts on).
  std::optional<std::string> override_key_for(std::string_view account_name) const;
  /// Dollars per point of the longest instrument prefix the contract name starts with.
  std::optional<double> multiplier_for(std::string_view contract_name) const;
  /// "https://<host>/v1": demo host when environment is exactly "demo", else the live host.
  std::string rest_base() const;
  /// "wss://<host>/v1/websocket".
  std::string ws_url() const;
  /// The broker API host (with port when HALVORA_BROKER_HOST carries one).
  std::string broker_host() const;
};

/// The shortest spacing of open P&L reads that is not 0 (off), and the longest.
inline constexpr double MIN_OPEN_RISK_SECONDS = 1;
inline constexpr double MAX_OPEN_RISK_SECONDS = 3600;

/// Why `seconds` (possibly not a number at all: nothing) cannot be open_risk_seconds, in the sentence the
/// trader reads, with `shown` as the value written; nothing when it can.
std::optional<std::string> open_risk_seconds_problem(std::optional<double> seconds, std::string_view shown);

/// The variable that points both broker environments at another host (a testing aid). Only the
/// process environment can set it: the loader never takes it from the env file.
inline constexpr std::string_view BROKER_HOST_NAME = "HALVORA_BROKER_HOST";
/// Test aid: an https address that replaces the broker's web login page in the login window. Like the
/// broker host, only the process environment can set it.
inline constexpr std::string_view LOGIN_URL_NAME = "HALVORA_LOGIN_URL";

/// The variable that points the update check at another document (a testing aid, the full https
/// address). Like the broker host, only the process environment can set it.
inline constexpr std::string_view UPDATE_URL_NAME = "HALVORA_UPDATE_URL";

/// The host HALVORA_BROKER_HOST names, or nothing when it is unset or empty.
std::optional<std::string> broker_host_override();

/// The variable that points the AI coach at another host than the AI service's own (a testing aid).
/// Like the broker's, only the process environment can set it: the AI key would go wherever it points.
inline constexpr std::string_view AI_HOST_NAME = "HALVORA_AI_HOST";
/// The AI service's own host.
inline constexpr std::string_view AI_SERVICE_HOST = "api.anthropic.com";

/// The host HALVORA_AI_HOST names, or nothing when it is unset or empty.
std::optional<std::string> ai_host_override();

/// A configuration that cannot be used; the message is one line fit for the trader.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads config.yaml and the files beside it (.env, account_rules.json, .device_id).
/// Throws ConfigError for every fatal case ("<path> line <n>: <what>" where the line is known; nothing is
/// written then); warnings go to the "kestrin.config" logger and show a YAML item in a Python-like literal
/// form, e.g. {'name': 'x', 'days': ['Funday']}: quoted text in quotes, numbers as written, True/False/None.
Config load_config(const std::filesystem::path& path, bool need_creds = false);

/// Adds KEY=VALUE lines of an env file to the process environment, never replacing a set variable.
/// A missing file is not an error.
void load_env_file(const std::filesystem::path& path);

/// The one rule that matches an account to configured keys (exact id first, else longest word-bounded name key).
std::optional<std::string> best_match(const std::vector<std::string>& keys, std::string_view account_name,
                                      std::optional<long long> account_id = std::nullopt);

}  // namespace halvora
