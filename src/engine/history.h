#pragma once
// One small record per trading day (trades, P&L, rule breaks, clean or not), kept in history.json.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace spdlog {
class logger;
}

namespace halvora {

using ojson = nlohmann::ordered_json;

/// One trading day over all accounts.
struct DayRecord {
  std::string date;  // "2026-07-14"
  long long trades = 0;
  double pnl = 0;  // rounded to cents
  long long rule_breaks = 0;
  bool clean = false;  // no rule broken and at least one trade
  bool operator==(const DayRecord&) const = default;
};

/// The day's record as the file and the AI coach see it: date, trades, pnl, rule_breaks, clean.
ojson to_json(const DayRecord& day);

/// The per-day history. With a path it loads the file at once and rewrites it whole (atomically) on each
/// change; without one it lives in memory only. A file that cannot be used is copied aside (".bad") before
/// anything replaces it.
class SessionHistory {
 public:
  explicit SessionHistory(std::optional<std::filesystem::path> path = std::nullopt);

  /// Inserts or replaces the day's record; writes only when it changed. A later observation of the same
  /// day never lowers its rule-break count (a restart that seeds without recording breaks must not clean a
  /// broken day).
  void observe(std::string_view day, long long trades, double pnl, long long rule_breaks);
  /// "streak", "best", "clean_days", "traded_days", "recent" (the last seven days, oldest first).
  /// `today` takes no part in the result.
  ojson stats(std::string_view today = {}) const;

  /// Records in insertion order: the file's order first, new days appended.
  const std::vector<DayRecord>& days() const { return days_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  /// Where the unusable file found at start was copied, if one was.
  const std::optional<std::filesystem::path>& backup_path() const { return backup_; }

 private:
  void _load();
  void _backup_damaged();
  void _save();

  std::optional<std::filesystem::path> path_;
  std::optional<std::filesystem::path> backup_;
  bool writable_ = true;  // false when a damaged file could not be copied aside
  std::vector<DayRecord> days_;
  std::unordered_map<std::string, std::size_t> index_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace halvora
