/*
 * Turns JSON sent by the page into checked values for the settings handlers. The small readers
 * return an empty optional for anything they can't use and leave the wording of the error to the
 * caller. The section readers are built on them and return either the complete section or one
 * sentence about the first bad entry. Nothing here touches the config, so a caller can read
 * several sections and still back out.
 */
#include "dashboard/settings_values.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "config/yaml_values.h"

namespace halvora::settings {
namespace {

// One optional sign, then at least one ASCII digit and nothing else: "+5" passes, while "-", "1.0"
// and " 5" do not. Callers trim first.
bool is_whole_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pointer leads into the object and is good only while that lives unchanged. A key present
// with a null value gives a pointer to that null, not nullptr.
const ojson* find(const ojson& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Hour and minute of "9:30", "9" (minute 0) or "09:30:15" (further parts ignored).
std::optional<TimeOfDay> time_of_day(const std::string& text) {
  // Without a colon, find gives npos and substr takes the whole text as the hour. For "09:30:15"
  // the rest is "30:15", of which "30" is kept. A bare "9:" leaves the minute empty and is refused
  // below.
  const auto colon = text.find(':');
  const std::string hour_text = trim(text.substr(0, colon));
  std::string minute_text = "0";
  if (colon != std::string::npos) {
    const auto rest = text.substr(colon + 1);
    minute_text = trim(rest.substr(0, rest.find(':')));
  }
  // Needed before parse_number, which also reads fractions: "9.5" would otherwise pass and be cut
  // to 9 by the cast.
  if (!is_whole_text(hour_text) || !is_whole_text(minute_text)) return std::nullopt;
  const auto hour = yaml_values::parse_number(hour_text);
  const auto minute = yaml_values::parse_number(minute_text);
  // "24:00" is refused, so 23:59 is the latest time a window can end.
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
  return TimeOfDay{static_cast<int>(*hour), static_cast<int>(*minute)};
}

Checked<SessionWindow> read_window(const ojson& entry) {
  if (!entry.is_object()) return std::string("not a session window");
  SessionWindow w;
  const ojson* name = find(entry, "name");
  // The default is applied twice: here for a missing, null or empty name, and after trimming for
  // one made of blanks only.
  std::string name_text = name ? value_text(*name) : "";
  if (name_text.empty()) name_text = "session";
  name_text = cut(trim(name_text), 40);
  w.name = name_text.empty() ? "session" : name_text;

  if (const ojson* days = find(entry, "days"); days && days->is_array()) {
    // Walking the seven known names instead of the list drops unknown entries and repeats. The
    // spelling must match DAY_NAMES exactly.
    for (int d = 0; d < 7; ++d) {
      const bool listed = std::any_of(days->begin(), days->end(), [&](const ojson& v) {
        return v.is_string() && v.get<std::string>() == DAY_NAMES[d];
      });
      if (listed) w.days.insert(d);
    }
  }
  for (const char* key : {"start", "end"}) {
    const ojson* v = find(entry, key);
    // A missing time reads as empty text, which time_of_day refuses, so both ends are required.
    const std::string text = v && !v->is_null() ? value_text(*v) : "";
    const auto t = time_of_day(text);
    if (!t) return fmt::format("{} '{}' is not a time of day like 09:30", key, text);
    (std::string_view(key) == "start" ? w.start : w.end) = *t;
  }
  if (const ojson* zone = find(entry, "timezone")) {
    const std::string name_of_zone = trim(value_text(*zone));
    if (!name_of_zone.empty()) {
      // A missing or blank zone never gets here and leaves the window without one of its own; an
      // unknown name is an error.
      w.tz = find_zone(name_of_zone);
      if (!w.tz) return fmt::format("unknown time zone '{}'", name_of_zone);
    }
  }
  // Minutes since midnight make the two ends comparable: 09:30 is 570 and 16:00 is 960. A window
  // across midnight, such as 22:00 to 02:00, compares 1320 with 120 and is refused, as are equal
  // ends.
  const auto minutes = [](const TimeOfDay& t) { return t.hour * 60 + t.minute; };
  if (w.days.empty() || minutes(w.start) >= minutes(w.end)) return std::string("empty days or start >= end");
  return w;
}

// Missing, null and empty text read as 0.
Checked<double> row_number(const ojson& row, const char* key) {
  const ojson* v = find(row, key);
  if (!v || v->is_null() || (v->is_string() && trim(v->get<std::string>()).empty())) return 0.0;
  // Flags, lists and text that is no number fall through to the error, as in: max_drawdown 'abc'
  // is not a number.
  if (auto n = finite_number(*v)) return *n;
  return fmt::format("{} {} is not a number", key, as_sent(v));
}

}  // namespace

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Bytes of the form 10xxxxxx continue a character and aren't counted, so the cut falls in front of
// a first byte and never splits a character. With n = 2, "aéb" stops at the b and returns three
// bytes.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
    if (chars++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

std::optional<double> finite_number(const ojson& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return yaml_values::parse_number(v.get<std::string>());
  return std::nullopt;
}

// A JSON number is cut toward zero, 3.9 to 3, but the text "3.9" is refused, because text has to
// be whole as written.
std::optional<double> whole_value(const ojson& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(std::trunc(d)) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string text = trim(v.get<std::string>());
  if (!is_whole_text(text)) return std::nullopt;
  return yaml_values::parse_number(text);
}

bool truthy(const ojson& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

std::string value_text(const ojson& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // The replace handler substitutes bytes that are not UTF-8; the default one would throw.
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string as_sent(const ojson* v) {
  if (!v || v->is_null()) return "'?'";
  return "'" + value_text(*v) + "'";
}

Checked<std::vector<SessionWindow>> read_windows(const ojson& list) {
  std::vector<SessionWindow> out;
  // Entries beyond the limit aren't read at all, so they can't cause a refusal either.
  for (std::size_t i = 0; i < list.size() && i < MAX_WINDOWS; ++i) {
    const ojson& entry = list[i];
    auto w = read_window(entry);
    if (auto* reason = std::get_if<std::string>(&w)) {
      return fmt::format("bad session window {}: {}", as_sent(entry.is_object() ? find(entry, "name") : nullptr),
                         *reason);
    }
    out.push_back(std::move(std::get<SessionWindow>(w)));
  }
  return out;
}

Checked<std::vector<std::pair<std::string, double>>> read_instruments(const ojson& object) {
  std::vector<std::pair<std::string, double>> out;
  std::size_t seen = 0;
  for (const auto& [name, value] : object.items()) {
    // The limit counts members of the object, so two spellings of one symbol use up two places.
    if (seen++ == MAX_INSTRUMENTS) break;
    std::string symbol = trim(name);
    std::transform(symbol.begin(), symbol.end(), symbol.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    symbol = cut(symbol, 12);
    const auto multiplier = finite_number(value);
    if (symbol.empty() || !multiplier || *multiplier <= 0 || *multiplier > MAX_MULTIPLIER) {
      return fmt::format("instrument {}: multiplier must be a positive number", symbol.empty() ? "?" : symbol);
    }
    // Upper-casing and cutting can make two names equal. The later value then wins in the earlier
    // place: es 50 followed by ES 25 gives a single ES with 25.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == symbol; });
    if (same != out.end()) {
      same->second = *multiplier;
    } else {
      out.emplace_back(std::move(symbol), *multiplier);
    }
  }
  // Only an empty object gets here with nothing collected, since a bad entry has already returned.
  // Windows and risk rows, by contrast, may be empty.
  if (out.empty()) return std::string("at least one instrument is required");
  return out;
}

Checked<std::vector<AccountRisk>> read_risk_rows(const ojson& list) {
  std::vector<AccountRisk> out;
  for (std::size_t i = 0; i < list.size() && i < MAX_RISK_ROWS; ++i) {
    const ojson& row = list[i];
    const ojson* match = row.is_object() ? find(row, "match") : nullptr;
    // Puts the row's match text, or '?' without one, in front of every reason, so the trader can
    // tell which row is meant.
    const auto refuse = [&](std::string_view reason) {
      return fmt::format("bad account row {}: {}", as_sent(match), reason);
    };
    if (!row.is_object()) return refuse("not an account row");
    AccountRisk r;
    r.match = cut(trim(match ? value_text(*match) : ""), 40);
    // The two arrays run in parallel: a key and its target must keep the same position.
    double* targets[] = {&r.start_balance, &r.max_drawdown, &r.profit_target};
    const char* keys[] = {"start_balance", "max_drawdown", "profit_target"};
    for (int k = 0; k < 3; ++k) {
      auto n = row_number(row, keys[k]);
      if (auto* reason = std::get_if<std::string>(&n)) return refuse(*reason);
      *targets[k] = std::get<double>(n);
    }
    const ojson* trailing = find(row, "trailing");
    // A missing flag means trailing, but a null that was sent reads as false.
    r.trailing = trailing ? truthy(*trailing) : true;
    // row_number turns a missing amount into 0, so this is where a missing start balance or
    // drawdown is caught. The profit target may stay 0.
    if (r.match.empty() || r.start_balance <= 0 || r.max_drawdown <= 0) {
      return refuse("match, start balance and drawdown are required");
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace halvora::settings
