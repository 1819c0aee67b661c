/*
 * Works out which rules, contract multiplier and broker host apply, from the loaded configuration
 * and the environment. rules_for copies the base rules and lays over them the usable values of the
 * one override entry whose key best_match picks for the account name. Field names are mapped to
 * members in Rules::get and Rules::set, which throw on a name they do not know. Host overrides are
 * read from the environment at each call and come before the configured choice.
 */
#include "config/config.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace halvora {
namespace {

// Knows only lower-case letters, so text must be folded first. Any other byte, an underscore
// included, counts as a word boundary.
bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length in characters, not bytes, so a key with accented letters is not taken for a longer one.
std::size_t char_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Some occurrence of key in name stands alone: no letter or digit right before or right after it.
bool contains_word(std::string_view name, std::string_view key) {
  // The search goes on one byte after a rejected hit. Looking for "50k" in "150k 50k", the hit at
  // 1 fails because a digit precedes it, and the one at 5 is accepted. The key must not be empty;
  // best_match skips such keys.
  for (auto pos = name.find(key); pos != std::string_view::npos; pos = name.find(key, pos + 1)) {
    bool open_before = pos == 0 || !is_word_char(name[pos - 1]);
    auto after = pos + key.size();
    bool open_after = after == name.size() || !is_word_char(name[after]);
    if (open_before && open_after) return true;
  }
  return false;
}

// True for any name that is not a dollar field, so an unknown name counts as whole too.
bool is_whole_field(std::string_view field) { return !is_dollar_rule_field(field); }

// An override value the rules can take: a finite number, whole fields within the int range.
bool usable_override(std::string_view field, const ojson& value) {
  if (!value.is_number()) return false;
  double v = value.get<double>();
  if (!std::isfinite(v)) return false;
  if (!is_whole_field(field)) return true;
  // Range is tested after dropping the fraction, as Rules::set does, so a value accepted here does
  // not make set throw for a known field.
  double whole = std::trunc(v);
  return whole >= std::numeric_limits<int>::min() && whole <= std::numeric_limits<int>::max();
}

}  // namespace

// These names must match the ones Rules::set stores as dollars, since usable_override relies on
// this list to choose its check.
bool is_dollar_rule_field(std::string_view field) {
  return field == "daily_loss_limit" || field == "weekly_loss_limit" || field == "daily_profit_target" ||
         field == "max_loss_per_trade";
}

// Whole-number fields are widened to double, which holds every int exactly.
double Rules::get(std::string_view field) const {
  if (field == "daily_loss_limit") return daily_loss_limit;
  if (field == "max_trades_per_day") return max_trades_per_day;
  if (field == "max_consecutive_losses") return max_consecutive_losses;
  if (field == "cooldown_minutes") return cooldown_minutes;
  if (field == "revenge_window_seconds") return revenge_window_seconds;
  if (field == "max_contracts") return max_contracts;
  if (field == "weekly_loss_limit") return weekly_loss_limit;
  if (field == "daily_profit_target") return daily_profit_target;
  if (field == "profit_giveback_pct") return profit_giveback_pct;
  if (field == "max_loss_per_trade") return max_loss_per_trade;
  throw std::invalid_argument(fmt::format("unknown rule field '{}'", field));
}

// At most one of the two pointers gets set, and which one decides the check that applies. A
// rejected value throws before anything is written, so the field keeps its old value.
void Rules::set(std::string_view field, double value) {
  int* whole_field = nullptr;
  double* dollar_field = nullptr;
  if (field == "daily_loss_limit") dollar_field = &daily_loss_limit;
  if (field == "weekly_loss_limit") dollar_field = &weekly_loss_limit;
  if (field == "daily_profit_target") dollar_field = &daily_profit_target;
  if (field == "max_loss_per_trade") dollar_field = &max_loss_per_trade;
  if (dollar_field != nullptr) {
    if (!std::isfinite(value)) throw std::invalid_argument(fmt::format("{} must be a finite number", field));
    *dollar_field = value;
    return;
  }
  if (field == "max_trades_per_day") whole_field = &max_trades_per_day;
  if (field == "max_consecutive_losses") whole_field = &max_consecutive_losses;
  if (field == "cooldown_minutes") whole_field = &cooldown_minutes;
  if (field == "revenge_window_seconds") whole_field = &revenge_window_seconds;
  if (field == "max_contracts") whole_field = &max_contracts;
  if (field == "profit_giveback_pct") whole_field = &profit_giveback_pct;
  if (whole_field == nullptr) throw std::invalid_argument(fmt::format("unknown rule field '{}'", field));
  // The fraction is cut toward zero: 2.9 is stored as 2 and -2.9 as -2.
  double whole = std::trunc(value);
  // Converting a double outside the int range is undefined behavior, so this test must come before
  // the cast. NaN would slip through both range comparisons, hence the separate finite test.
  if (!std::isfinite(value) || whole < std::numeric_limits<int>::min() ||
      whole > std::numeric_limits<int>::max()) {
    throw std::out_of_range(fmt::format("{} is out of range", field));
  }
  *whole_field = static_cast<int>(whole);
}

// Picks the key for an account: one equal to the account id wins outright, otherwise the longest
// key that stands as a word in the name. For "main eval 50k", the key "eval 50k" beats "eval". The
// key is returned in its original spelling so the caller can look it up again.
std::optional<std::string> best_match(const std::vector<std::string>& keys, std::string_view account_name,
                                      std::optional<long long> account_id) {
  const std::string name = ascii_lower(account_name);
  const std::string id_text = account_id ? std::to_string(*account_id) : std::string{};
  const std::string* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& key : keys) {
    if (key.empty()) continue;
    const std::string folded = ascii_lower(key);
    // Returns at once, even if an earlier key already matched the name.
    if (account_id && folded == id_text) return key;
    const auto length = char_length(key);
    // The comparison is strict, so of two matching keys with equal length the earlier one stays.
    if ((best == nullptr || length > best_length) && contains_word(name, folded)) {
      best = &key;
      best_length = length;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<std::string> Config::override_key_for(std::string_view account_name) const {
  if (!account_rule_overrides.is_object() || account_rule_overrides.empty()) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(account_rule_overrides.size());
  for (const auto& item : account_rule_overrides.items()) keys.push_back(item.key());
  // No account id is passed, so a key made of digits matches only where the name contains that
  // number as a word.
  return best_match(keys, account_name);
}

Rules Config::rules_for(std::string_view account_name) const {
  auto key = override_key_for(account_name);
  if (!key) return rules;
  Rules out = rules;
  // The key comes from this same map with its spelling unchanged, so at() finds it.
  const auto& fields = account_rule_overrides.at(*key);
  if (!fields.is_object()) return out;
  // Walking the known names rather than the entry's keys means unknown keys are ignored and cannot
  // make set throw.
  for (auto field : ALL_RULE_FIELD_NAMES) {
    auto it = fields.find(std::string(field));
    // A value that is not a usable number (the dashboard validates, but the map is shared) keeps the base.
    if (it != fields.end() && usable_override(field, *it)) out.set(field, it->get<double>());
  }
  return out;
}

// The longest matching prefix wins, whatever the order of the entries: with "ME" and "MES"
// configured, "MESZ5" takes the multiplier of "MES". The match is case-sensitive.
std::optional<double> Config::multiplier_for(std::string_view contract_name) const {
  const std::pair<std::string, double>* best = nullptr;
  for (const auto& entry : instruments) {
    if (!contract_name.starts_with(entry.first)) continue;
    if (best == nullptr || entry.first.size() > best->first.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return best->second;
}

std::optional<std::string> broker_host_override() {
  const char* host = std::getenv(std::string(BROKER_HOST_NAME).c_str());
  // A variable set to an empty text counts as unset, so it cannot produce an address without a
  // host.
  if (host == nullptr || *host == '\0') return std::nullopt;
  return std::string(host);
}

std::optional<std::string> ai_host_override() {
  const char* host = std::getenv(std::string(AI_HOST_NAME).c_str());
  if (host == nullptr || *host == '\0') return std::nullopt;
  return std::string(host);
}

std::string Config::broker_host() const {
  if (auto host = broker_host_override()) return *host;
  // Only the exact text "demo" selects the demo host; any other value, a misspelling included,
  // goes to the live one.
  return environment == "demo" ? HALVORA_BROKER_DEMO_HOST : HALVORA_BROKER_LIVE_HOST;
}

std::string Config::rest_base() const { return "https://" + broker_host() + "/v1"; }

std::string Config::ws_url() const { return "wss://" + broker_host() + "/v1/websocket"; }

// Returns the message to show, or nothing when the value is usable. `shown` is the text quoted in
// the message, so a value that did not parse as a number can still be named.
std::optional<std::string> open_risk_seconds_problem(std::optional<double> seconds, std::string_view shown) {
  // Each read is one request to the broker per open account: faster than once a second would eat into the
  // hourly request budget the feed itself needs. Beyond an hour a timer of that length is no longer "while a
  // position is open" at all.
  if (seconds && *seconds == 0) return std::nullopt;
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // along with missing, negative and too small values.
  if (!seconds || !(*seconds >= MIN_OPEN_RISK_SECONDS)) {
    return fmt::format("open_risk_seconds must be 0 (off) or at least {}, not {}", MIN_OPEN_RISK_SECONDS, shown);
  }
  if (*seconds > MAX_OPEN_RISK_SECONDS) {
    return fmt::format("open_risk_seconds must be at most {} (an hour), not {}", MAX_OPEN_RISK_SECONDS, shown);
  }
  return std::nullopt;
}

}  // namespace halvora
