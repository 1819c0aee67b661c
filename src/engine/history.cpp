/*
 * Keeps one record per day in memory and mirrors the whole set to a JSON file. The constructor
 * loads that file, observe updates a record and saves only on a real change, and stats derives
 * streaks from the records on demand. days_ holds the records in insertion order while index_ maps
 * a date to its position, so records are replaced in place or appended, never removed. Damage
 * found while loading is copied aside before any save can overwrite it; if the copy fails, saving
 * stays off.
 */
#include "engine/history.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/numbers.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t RECENT_DAYS = 7;
// Numbered copies after the first, so an older damaged file is never replaced by a newer one.
constexpr int MAX_BACKUPS = 100;

// Halves go to the even cent in the default rounding mode: 0.125 becomes 12.5, then 12, then 0.12.
// It also lets observe ignore changes that vanish in rounding.
double cents(double v) { return std::nearbyint(v * 100) / 100; }

// clean is derived here and not taken from the file, so it cannot disagree with the counts. A day
// without trades is not clean even with no breaks.
DayRecord make_record(std::string_view day, long long trades, double pnl, long long rule_breaks) {
  return DayRecord{std::string(day), trades, cents(pnl), rule_breaks, rule_breaks == 0 && trades > 0};
}

// A stored record, or nothing when a member is missing or of the wrong kind.
std::optional<DayRecord> parse_record(const std::string& name, const ojson& v) {
  if (!v.is_object()) return std::nullopt;
  auto whole = [&](const char* key) -> std::optional<long long> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so only negative ones take this exact
    // path; a 5 goes through the double conversion below.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<long long>();
    // 1e300 or 2^64 in a damaged file: no whole number, so the record is unreadable.
    return whole_number(it->get<double>());
  };
  auto trades = whole("trades");
  auto breaks = whole("rule_breaks");
  auto pnl = v.find("pnl");
  // A non-finite P&L would be written as null, which the next load would reject as no number.
  if (!trades || !breaks || pnl == v.end() || !pnl->is_number() || !std::isfinite(pnl->get<double>())) {
    return std::nullopt;
  }
  return make_record(name, *trades, pnl->get<double>(), *breaks);
}

// Compact JSON with ", " between members and ": " after names, as the file has always been written.
std::string spaced_dump(const ojson& v) {
  // Recurses through objects and arrays and leaves scalars to dump, giving text such as {"days":
  // {"2026-07-14": {"trades": 3}}}. Members keep their insertion order because ojson is an ordered
  // type.
  if (v.is_object()) {
    std::string out = "{";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out += ", ";
      out += ojson(it.key()).dump();
      out += ": ";
      out += spaced_dump(it.value());
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out += ", ";
      out += spaced_dump(*it);
    }
    return out + "]";
  }
  return v.dump();
}

}  // namespace

ojson to_json(const DayRecord& day) {
  return ojson{{"date", day.date},
               {"trades", day.trades},
               {"pnl", day.pnl},
               {"rule_breaks", day.rule_breaks},
               {"clean", day.clean}};
}

SessionHistory::SessionHistory(std::optional<fs::path> path)
    : path_(std::move(path)), log_(get_logger("kestrin.history")) {
  // Runs in the body, once the logger and containers are built, because loading may use them all.
  _load();
}

void SessionHistory::_load() {
  if (!path_) return;
  std::error_code ec;
  if (!fs::exists(*path_, ec)) return;
  ojson root;
  try {
    root = ojson::parse(read_file(*path_));
  } catch (const std::exception& e) {
    log_->warn("could not read history ({}) — starting fresh", e.what());
    _backup_damaged();
    return;
  }
  if (!root.is_object()) {
    _backup_damaged();
    return;
  }
  auto days = root.find("days");
  // A missing or null "days" is an empty history, not damage, so no copy is made.
  if (days == root.end() || days->is_null()) return;
  if (!days->is_object()) {
    log_->warn("could not read history (\"days\" is not an object) — starting fresh");
    _backup_damaged();
    return;
  }
  bool skipped = false;
  for (const auto& item : days->items()) {
    auto rec = parse_record(item.key(), item.value());
    if (!rec) {
      skipped = true;
      continue;
    }
    // The size before the push is the position the record will take. This line must come first,
    // since the next one moves the date out of rec.
    index_[rec->date] = days_.size();
    days_.push_back(std::move(*rec));
  }
  if (skipped) {
    log_->warn("could not read history (unreadable day records skipped) — keeping the rest");
    // Needed even though most of the data may have loaded: the next save writes only the records
    // kept here, so the skipped ones would be gone.
    _backup_damaged();
  }
}

void SessionHistory::_backup_damaged() {
  // The next change rewrites the file; keep what was there so nothing the trader had is lost.
  for (int n = 0; n <= MAX_BACKUPS; ++n) {
    fs::path candidate = *path_;
    candidate += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    std::error_code ec;
    // Passes over names that are taken or cannot be checked: ".bad" first, then ".bad.1" up to
    // ".bad.100".
    if (fs::exists(candidate, ec) || ec) continue;
    if (fs::copy_file(*path_, candidate, ec)) {
      backup_ = candidate;
      log_->warn("kept a copy of the unreadable history at {}", candidate.string());
      return;
    }
    // A failed copy ends the search; other names are not tried.
    break;
  }
  writable_ = false;
  log_->warn("could not keep a copy of the unreadable history; it stays untouched and this run's history "
             "lives in memory only");
}

void SessionHistory::observe(std::string_view day, long long trades, double pnl, long long rule_breaks) {
  auto it = index_.find(std::string(day));
  if (it != index_.end()) {
    DayRecord& stored = days_[it->second];
    // A restart mid-day seeds its counters without recording breaks; the day stays as broken as it was.
    DayRecord rec = make_record(day, trades, pnl, std::max(rule_breaks, stored.rule_breaks));
    // Compared after rounding and after the break count is raised, so a repeated observation
    // causes no disk write. With 2 breaks stored, an observation of 0 keeps 2 and the day stays
    // unclean.
    if (rec == stored) return;
    stored = std::move(rec);
  } else {
    index_.emplace(std::string(day), days_.size());
    days_.push_back(make_record(day, trades, pnl, rule_breaks));
  }
  _save();
}

void SessionHistory::_save() {
  if (!path_ || !writable_) return;
  ojson days = ojson::object();
  for (const auto& d : days_) days[d.date] = to_json(d);
  const std::string text = spaced_dump(ojson{{"days", std::move(days)}});
  // A failed write is only logged. The records stay in memory, and the next change tries the whole
  // file again.
  try {
    std::error_code ec;
    if (path_->has_parent_path()) fs::create_directories(path_->parent_path(), ec);
    write_file_atomic(*path_, text);
  } catch (const std::exception& e) {
    log_->warn("could not save history: {}", e.what());
  }
}

ojson SessionHistory::stats(std::string_view /*today*/) const {
  std::vector<const DayRecord*> sorted;
  sorted.reserve(days_.size());
  for (const auto& d : days_) sorted.push_back(&d);
  // Dates in year-month-day form sort chronologically as text. Sorting pointers leaves days_ in
  // the order index_ relies on.
  std::stable_sort(sorted.begin(), sorted.end(), [](const DayRecord* a, const DayRecord* b) { return a->date < b->date; });

  long long streak = 0;
  bool streak_open = true;
  // Walks back from the newest day to the first broken one, passing over days without trades.
  // Oldest first, clean, broken, clean, idle, clean gives streak 2, best 2, clean_days 3 and
  // traded_days 4.
  for (auto it = sorted.rbegin(); it != sorted.rend() && streak_open; ++it) {
    if ((*it)->trades <= 0) continue;
    if ((*it)->clean) {
      ++streak;
    } else {
      streak_open = false;
    }
  }
  long long best = 0;
  long long run = 0;
  long long clean_days = 0;
  long long traded_days = 0;
  for (const DayRecord* d : sorted) {
    if (d->trades <= 0) continue;  // neutral: neither extends nor breaks a run
    ++traded_days;
    if (d->clean) {
      ++clean_days;
      // run is raised before the comparison, so the current day counts towards best.
      best = std::max(best, ++run);
    } else {
      run = 0;
    }
  }
  ojson recent = ojson::array();
  // The test keeps the unsigned subtraction from wrapping when there are few records. Ten records
  // start at index 3, three start at 0; days without trades take up places too.
  const std::size_t from = sorted.size() > RECENT_DAYS ? sorted.size() - RECENT_DAYS : 0;
  for (std::size_t i = from; i < sorted.size(); ++i) {
    const DayRecord& d = *sorted[i];
    recent.push_back(ojson{{"date", d.date}, {"pnl", d.pnl}, {"clean", d.clean}, {"breaks", d.rule_breaks}, {"trades", d.trades}});
  }
  return ojson{{"streak", streak},
               {"best", best},
               {"clean_days", clean_days},
               {"traded_days", traded_days},
               {"recent", std::move(recent)}};
}

}  // namespace halvora
