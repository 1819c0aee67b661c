/*
 * Turns raw broker JSON into the typed Event records the rest of the program works with.
 * normalize_entity picks a branch by lower-cased type name and fills one record through Reader,
 * which finds keys, converts values and throws NormalizeError naming the kind and key. Timestamps
 * run from Reader through parse_ts to parse_iso, which walks the text with a Cursor and yields a
 * UTC instant. Required keys and core amounts are strict and throw, while broker figures read
 * through Reader::figure are lenient: an unreadable one stays unknown and its name is collected in
 * the record. The last two functions read the account and time back out of a finished event.
 */
#include "events/events.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "platform/numbers.h"

namespace halvora {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A small cursor over the timestamp text; every step reports whether it matched.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  // Moves forward only on a match, so alternatives can be tried one after another at the same
  // position.
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
};

// Offset after the time: "Z", "+HH", "+HH:MM", "+HHMM" (and seconds the same way); nothing = UTC.
bool parse_offset(Cursor& c, seconds& offset) {
  offset = seconds{0};
  if (c.done()) return true;
  if (c.take('Z') || c.take('z')) return c.done();
  int sign = c.take('+') ? 1 : (c.take('-') ? -1 : 0);
  if (sign == 0) return false;
  int oh = 0, om = 0, os = 0;
  if (!c.digits(2, oh)) return false;
  if (!c.done()) {
    bool colon = c.take(':');
    if (!c.digits(2, om)) return false;
    if (!c.done()) {
      // The separator style must be consistent: a colon before the minutes demands one before the
      // seconds, and without the first colon a later one fails as a non-digit.
      if (colon && !c.take(':')) return false;
      if (!c.digits(2, os)) return false;
    }
  }
  if (oh > 23 || om > 59 || os > 59) return false;
  // The sign covers the whole sum, so the minutes and seconds of a negative offset count backwards
  // too.
  offset = sign * (hours{oh} + minutes{om} + seconds{os});
  return c.done();
}

// Returns nothing on any mismatch and leaves the error text to the callers. The date is mandatory;
// a time may be left out, which means midnight, and seconds and fraction are optional.
std::optional<Instant> parse_iso(std::string_view text) {
  Cursor c{text};
  int y = 0, mo = 0, d = 0;
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d)) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  // Two digits can still spell month 13 or February 30; this rejects them before the conversion to
  // days.
  if (!ymd.ok()) return std::nullopt;

  int h = 0, mi = 0, se = 0;
  long long frac_us = 0;
  // A date may end here or be followed directly by "Z" or a plus offset; anything else must be a
  // separator and a time.
  if (!c.done() && !c.peek('Z') && !c.peek('z') && !c.peek('+')) {
    if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
    if (!c.digits(2, h) || !c.take(':') || !c.digits(2, mi)) return std::nullopt;
    if (c.take(':')) {
      if (!c.digits(2, se)) return std::nullopt;
      if (c.take('.') || c.take(',')) {
        // Digits past the sixth are below our precision and are dropped.
        int n = 0;
        while (c.i < text.size() && std::isdigit(static_cast<unsigned char>(text[c.i]))) {
          if (n < 6) frac_us = frac_us * 10 + (text[c.i] - '0');
          ++n;
          ++c.i;
        }
        if (n == 0) return std::nullopt;
        // Scales short fractions up to microseconds: ".25" reads as 25 with n = 2, then four
        // multiplications by ten give 250000.
        for (int k = n; k < 6; ++k) frac_us *= 10;
      }
    }
    // Second 60 is refused as well, so a leap second does not parse.
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  }
  seconds offset{0};
  if (!parse_offset(c, offset)) return std::nullopt;
  // The fields are local to the offset, so subtracting it gives UTC: 2024-01-02T00:30+02:00
  // becomes 2024-01-01T22:30Z.
  return Instant{date::sys_days{ymd}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{se} +
         microseconds{frac_us} - offset;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads one entity's keys and names the entity kind and key in every error.
class Reader {
 public:
  Reader(std::string_view kind, const json& e) : kind_(kind), e_(e) {}

  const json* find(const char* key) const {
    auto it = e_.find(key);
    return it == e_.end() ? nullptr : &*it;
  }
  [[noreturn]] void fail(const char* key, std::string_view problem) const {
    throw NormalizeError(fmt::format("{}: \"{}\" {}", kind_, key, problem));
  }

  long long required_int(const char* key) const {
    const json* v = find(key);
    if (!v) fail(key, "is required but missing");
    if (v->is_null()) fail(key, "is required but null");
    return to_int(*v, key);
  }
  // Absent gives the fallback; null only when the key reads null as zero.
  long long int_or(const char* key, long long fallback, bool null_is_zero) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (v->is_null()) {
      if (null_is_zero) return 0;
      fail(key, "is null");
    }
    return to_int(*v, key);
  }
  double dec_or(const char* key, double fallback, bool null_is_zero) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (v->is_null()) {
      if (null_is_zero) return 0.0;
      fail(key, "is null");
    }
    return to_dec(*v, key);
  }
  // A contract count: a whole number no larger than MAX_CONTRACTS_ABS either way.
  long long contracts_or(const char* key, long long fallback, bool null_is_zero) const {
    long long n = int_or(key, fallback, null_is_zero);
    // Checked on the converted value, so numbers and numeric text obey the same limit. Exactly one
    // billion still passes.
    if (n > MAX_CONTRACTS_ABS || n < -MAX_CONTRACTS_ABS) fail(key, fmt::format("is out of range: {}", n));
    return n;
  }
  std::string text_or(const char* key, std::string_view fallback) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::string(fallback);
    return text_of(*v);
  }
  // "accountId": absent, null, 0 and empty text all mean no account.
  long long account_id() const {
    const json* v = find("accountId");
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return 0;
    return to_int(*v, "accountId");
  }
  Instant ts() const {
    const json* v = find("timestamp");
    // An absent or null timestamp becomes the current time, and so does empty text through
    // parse_ts. Callers that must tell "no time given" apart have to check the key first.
    if (!v || v->is_null()) return parse_ts(std::nullopt);
    if (!v->is_string()) fail("timestamp", "is not a valid ISO 8601 date-time: " + v->dump());
    try {
      return parse_ts(v->get_ref<const std::string&>());
    } catch (const NormalizeError&) {
      // Thrown again so that the message names the entity kind and key, which parse_ts does not
      // know.
      fail("timestamp", "is not a valid ISO 8601 date-time: " + v->dump());
    }
  }

  // A broker figure that may be missing: absent or null is unknown; a value that is no finite number is
  // unknown too, and its name goes to `bad` so that the caller can say so once.
  std::optional<double> figure(const char* key, std::vector<std::string>& bad) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_number()) {
      const double d = v->get<double>();
      if (std::isfinite(d)) return d;
    } else if (v->is_string()) {
      const std::string s(trim(v->get_ref<const std::string&>()));
      char* end = nullptr;
      const double d = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
      // The end pointer must reach the end of the text, so "12abc" is unreadable rather than 12.
      // Empty text is unreadable too, not zero.
      if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d)) return d;
    }
    bad.emplace_back(key);
    return std::nullopt;
  }

  // Text is returned bare, while other values come back as their JSON form, so a number 12 becomes
  // "12". Calling dump on a string would add quotes.
  static std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

 private:
  // Accepts integers, floats that whole_number can convert, and decimal text with surrounding
  // spaces. Booleans, arrays and objects throw.
  long long to_int(const json& v, const char* key) const {
    // The library counts unsigned values as integers too, so they are split off here and
    // range-checked below before the cast.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_unsigned()) {
      auto u = v.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) fail(key, "is out of range");
      return static_cast<long long>(u);
    }
    if (v.is_number_float()) {
      if (auto whole = whole_number(v.get<double>())) return *whole;
      fail(key, "is out of range");
    }
    if (v.is_string()) {
      std::string_view s = trim(v.get_ref<const std::string&>());
      // std::from_chars accepts a leading minus but no plus, so the plus is removed first.
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      long long out = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // The whole text must be used up, so "12.0" as text fails even though it starts with valid
      // digits.
      if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) fail(key, "is not a whole number: " + v.dump());
      return out;
    }
    fail(key, "is not a whole number: " + v.dump());
  }

  double to_dec(const json& v, const char* key) const {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
      // The copy gives std::strtod the terminating zero it needs, which a trimmed view cannot
      // promise.
      std::string s(trim(v.get_ref<const std::string&>()));
      char* end = nullptr;
      double d = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
      // "nan" and "inf" parse but are no price or amount anyone can use.
      if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(d)) fail(key, "is not a number: " + v.dump());
      return d;
    }
    fail(key, "is not a number: " + v.dump());
  }

  std::string_view kind_;
  const json& e_;
};

}  // namespace

Instant parse_ts(const std::optional<std::string_view>& value) {
  // The system clock may tick finer than microseconds, so the current time is rounded down to the
  // precision parsed timestamps have.
  if (!value || value->empty()) return std::chrono::floor<microseconds>(std::chrono::system_clock::now());
  std::string_view text = *value;
  if (auto t = parse_iso(text)) return *t;
  throw NormalizeError(fmt::format("not a valid ISO 8601 date-time: \"{}\"", text));
}

std::optional<Event> normalize_entity(std::string_view entity_type, const nlohmann::json& entity) {
  const std::string type = lower(entity_type);
  static constexpr std::string_view KNOWN[] = {"fill",    "position", "order", "cashbalance", "contract",
                                               "account", "cashbalancesnapshot", "useraccountautoliq",
                                               "marginsnapshot"};
  // This test comes before the object check, so an unused type yields nothing whatever its body
  // looks like. A name added to the list also needs its own branch below, or it would be read as
  // an account.
  if (std::find(std::begin(KNOWN), std::end(KNOWN), type) == std::end(KNOWN)) return std::nullopt;
  if (!entity.is_object()) throw NormalizeError(fmt::format("{}: entity is not a JSON object", type));

  Reader r(type, entity);
  if (type == "fill") {
    Fill f;
    f.fill_id = r.required_int("id");
    f.contract_id = r.required_int("contractId");
    f.ts = r.ts();
    f.action = r.text_or("action", "");
    // Absent gives 0, but an explicit null throws; the order id below reads null as 0 instead.
    f.qty = r.contracts_or("qty", 0, false);
    f.price = r.dec_or("price", 0.0, false);
    f.account_id = r.account_id();
    f.order_id = r.int_or("orderId", 0, true);
    return f;
  }
  if (type == "position") {
    PositionUpdate p;
    p.contract_id = r.required_int("contractId");
    p.ts = r.ts();
    // A missing net position reads as flat, whereas null is an error. The average price may be
    // null and then becomes 0.
    p.net_pos = r.contracts_or("netPos", 0, false);
    p.account_id = r.account_id();
    p.net_price = r.dec_or("netPrice", 0.0, true);
    return p;
  }
  if (type == "order") {
    OrderUpdate o;
    o.order_id = r.required_int("id");
    o.ts = r.ts();
    o.status = r.text_or("ordStatus", "");
    o.account_id = r.account_id();
    return o;
  }
  if (type == "cashbalance") {
    CashUpdate c;
    c.ts = r.ts();
    c.amount = r.dec_or("amount", 0.0, false);
    c.account_id = r.account_id();
    c.realized_pnl = r.dec_or("realizedPnL", 0.0, true);
    c.sod_balance = r.dec_or("amountSOD", 0.0, true);
    // The week figure is read only when present and not null, so that "not reported" stays
    // distinct from a reported 0. Unlike the snapshot's figures, unreadable text here throws.
    if (const json* week = r.find("weekRealizedPnL"); week != nullptr && !week->is_null()) {
      c.week_realized_pnl = r.dec_or("weekRealizedPnL", 0.0, true);
    }
    return c;
  }
  if (type == "cashbalancesnapshot") {
    OpenRiskUpdate u;
    u.ts = r.ts();
    u.account_id = r.account_id();
    // The reader gives 0 for an absent, null, zero or empty account, and a snapshot that belongs
    // to no account is refused.
    if (u.account_id == 0) r.fail("accountId", "is required but missing");
    // One unreadable figure costs only itself: it stays unset, its key joins bad_members, and the
    // rest of the snapshot is still used.
    u.open_pnl = r.figure("openPnL", u.bad_members);
    u.net_liq = r.figure("netLiq", u.bad_members);
    u.realized_pnl = r.figure("realizedPnL", u.bad_members);
    u.total_cash_value = r.figure("totalCashValue", u.bad_members);
    u.week_realized_pnl = r.figure("weekRealizedPnL", u.bad_members);
    u.initial_margin = r.figure("initialMargin", u.bad_members);
    u.maintenance_margin = r.figure("maintenanceMargin", u.bad_members);
    u.net_liq_sod = r.figure("netLiqSOD", u.bad_members);
    return u;
  }
  if (type == "useraccountautoliq") {
    BrokerLimits b;
    // Asking the reader for a missing timestamp would return the current time, so the key is
    // checked first and ts stays empty without it.
    if (const json* t = r.find("timestamp"); t && !t->is_null()) b.ts = r.ts();
    b.account_id = r.required_int("id");
    b.daily_loss_auto_liq = r.figure("dailyLossAutoLiq", b.bad_members);
    b.weekly_loss_auto_liq = r.figure("weeklyLossAutoLiq", b.bad_members);
    b.daily_profit_auto_liq = r.figure("dailyProfitAutoLiq", b.bad_members);
    b.daily_loss_alert = r.figure("dailyLossAlert", b.bad_members);
    b.trailing_max_drawdown = r.figure("trailingMaxDrawdown", b.bad_members);
    b.trailing_max_drawdown_limit = r.figure("trailingMaxDrawdownLimit", b.bad_members);
    // Only text is accepted. Null counts as absent, and any other kind leaves the mode unset and
    // is listed as unreadable.
    if (const json* mode = r.find("trailingMaxDrawdownMode"); mode && mode->is_string()) {
      b.trailing_max_drawdown_mode = mode->get<std::string>();
    } else if (mode && !mode->is_null()) {
      b.bad_members.emplace_back("trailingMaxDrawdownMode");
    }
    if (const json* locked = r.find("changesLocked"); locked && locked->is_boolean()) {
      b.changes_locked = locked->get<bool>();
    } else if (locked && !locked->is_null()) {
      b.bad_members.emplace_back("changesLocked");
    }
    return b;
  }
  if (type == "marginsnapshot") {
    MarginUpdate m;
    if (const json* t = r.find("timestamp"); t && !t->is_null()) m.ts = r.ts();
    m.account_id = r.required_int("id");
    m.auto_liq_level = r.figure("autoLiqLevel", m.bad_members);
    m.liq_only_level = r.figure("liqOnlyLevel", m.bad_members);
    m.total_used_margin = r.figure("totalUsedMargin", m.bad_members);
    return m;
  }
  if (type == "contract") {
    ContractInfo c;
    c.contract_id = r.required_int("id");
    c.name = r.text_or("name", "?");
    return c;
  }
  // Only "account" reaches this point. A non-empty nickname wins over the name; a null name gives
  // empty text, and with neither key present account 7 is called "acct 7".
  AccountInfo a;
  a.account_id = r.required_int("id");
  const json* nick = r.find("nickname");
  const json* name = r.find("name");
  std::string nick_text = (nick && !nick->is_null()) ? Reader::text_of(*nick) : std::string();
  if (!nick_text.empty()) {
    a.name = std::move(nick_text);
  } else if (name) {
    a.name = name->is_null() ? std::string() : Reader::text_of(*name);
  } else {
    a.name = fmt::format("acct {}", a.account_id);
  }
  return a;
}

long long event_account_id(const Event& e) {
  return std::visit(
      [](const auto& r) -> long long {
        using T = std::decay_t<decltype(r)>;
        // The test must be made at compile time because ContractInfo has no account_id member, and
        // the other branch would not compile for it.
        if constexpr (std::is_same_v<T, ContractInfo>) {
          return 0;
        } else {
          return r.account_id;
        }
      },
      e);
}

std::optional<Instant> event_ts(const Event& e) {
  return std::visit(
      [](const auto& r) -> std::optional<Instant> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ContractInfo> || std::is_same_v<T, AccountInfo>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, BrokerLimits> || std::is_same_v<T, MarginUpdate>) {
          return r.ts;
        } else {
          return r.ts;
        }
      },
      e);
}

}  // namespace halvora
