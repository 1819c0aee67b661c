/*
 * Finds the time zone to work in and uses it to convert instants, write times of day and test
 * session windows. resolve_timezone tries the configured name and otherwise follows the machine
 * through local_timezone, which walks its sources until one names a zone the database knows.
 * Formatting and window tests both convert through TimeZone::to_local, which hides whether the
 * zone is a named one or a fixed offset. Lookups report failure as an empty optional, so each
 * caller can go on to its next source.
 */
#include "config/clock.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace halvora {
namespace fs = std::filesystem;
using std::chrono::microseconds;

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The zone named after the first marker found in the link's final target, if the database knows it.
std::optional<TimeZone> zone_from_link(const fs::path& link) {
  std::error_code ec;
  // canonical follows the whole chain of links and fails if the target does not exist. The
  // error-code form turns that into "no zone" instead of an exception.
  auto target = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  const std::string text = target.string();
  for (std::string_view marker : {"zoneinfo/", "zoneinfo.default/"}) {
    auto pos = text.find(marker);
    if (pos == std::string::npos) continue;
    // For "/usr/share/zoneinfo/Europe/Paris" the text after the marker is "Europe/Paris".
    return find_zone(std::string_view(text).substr(pos + marker.size()));
  }
  return std::nullopt;
}

std::optional<TimeZone> zone_from_file(const fs::path& file) {
  std::ifstream in(file);
  std::string first;
  if (!in || !std::getline(in, first)) return std::nullopt;
  return find_zone(trim(first));
}

// The C library's view of "now": the only source left when no zone name can be found.
TimeZone current_fixed_offset() {
  ::tzset();  // localtime_r alone need not look at TZ again
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) return TimeZone::fixed(std::chrono::seconds{0}, "UTC");
  std::chrono::seconds offset{tm.tm_gmtoff};
  std::string abbreviation = tm.tm_zone ? tm.tm_zone : "";
  if (abbreviation.empty()) {
    // The sign is taken off before dividing so that it appears only once: an offset of -12600
    // seconds is 210 minutes and is written "UTC-03:30".
    auto minutes = std::abs(tm.tm_gmtoff) / 60;
    abbreviation = fmt::format("UTC{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  // This is the offset in force now. It does not follow a later change to or from daylight saving
  // time.
  return TimeZone::fixed(offset, std::move(abbreviation));
}

}  // namespace

// A null zone pointer together with a zero offset is what makes the default UTC, and is_fixed() is
// true for it.
TimeZone::TimeZone() : name_("UTC") {}

// The zone must not be null. The pointer is kept but not owned, so the database entry has to
// outlive this object.
TimeZone TimeZone::named(const date::time_zone* zone) {
  TimeZone tz;
  tz.zone_ = zone;
  tz.name_ = std::string(zone->name());
  return tz;
}

TimeZone TimeZone::fixed(std::chrono::seconds offset, std::string abbreviation) {
  TimeZone tz;
  tz.offset_ = offset;
  tz.name_ = std::move(abbreviation);
  return tz;
}

std::chrono::local_time<microseconds> TimeZone::to_local(Instant t) const {
  if (zone_ == nullptr) return std::chrono::local_time<microseconds>{t.time_since_epoch() + offset_};
  // The date library has its own local time type. Both types count from the same epoch, so the
  // duration carries over unchanged.
  auto local = zone_->to_local(date::sys_time<microseconds>{t.time_since_epoch()});
  return std::chrono::local_time<microseconds>{local.time_since_epoch()};
}

std::optional<TimeZone> find_zone(std::string_view name) {
  if (name.empty()) return std::nullopt;
  try {
    // locate_zone throws for an unknown name and also when the database cannot be loaded; both end
    // as "not found".
    return TimeZone::named(date::locate_zone(std::string(name)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TimeZone local_timezone(const LocalZoneSources& sources) {
  if (sources.tz_env) {
    // A TZ value the database does not know is passed over, and the search goes on with the
    // localtime link.
    if (auto z = find_zone(trim(*sources.tz_env))) return *z;
  }
  if (auto z = zone_from_link(sources.localtime)) return *z;
  if (auto z = zone_from_file(sources.timezone_file)) return *z;
  return current_fixed_offset();
}

TimeZone local_timezone() {
  LocalZoneSources sources;
  if (const char* tz = std::getenv("TZ")) sources.tz_env = tz;
  return local_timezone(sources);
}

TimeZone resolve_timezone(std::optional<std::string_view> raw) {
  const std::string value = raw ? trim(*raw) : std::string{};
  const std::string folded = lower(value);
  if (folded.empty() || folded == "auto" || folded == "local" || folded == "system") return local_timezone();
  // Only the keywords are compared in lower case. The lookup gets the value as written, because
  // zone names are case-sensitive.
  if (auto z = find_zone(value)) return *z;
  return local_timezone();
}

bool uses_ampm(const TimeZone& zone) {
  static constexpr std::array<std::string_view, 5> PREFIXES = {"America/", "Australia/", "Pacific/", "Canada/",
                                                               "US/"};
  static constexpr std::array<std::string_view, 8> ZONES = {
      "Asia/Dhaka",   "Asia/Manila",  "Africa/Cairo",  "Asia/Colombo",
      "Asia/Karachi", "Asia/Kolkata", "Asia/Calcutta", "Pacific/Auckland"};
  // A fixed offset carries an abbreviation rather than an IANA name, so there is no region to
  // judge by and it gets the 24-hour clock.
  if (zone.is_fixed()) return false;
  const std::string_view name = zone.name();
  for (auto p : PREFIXES) {
    if (name.starts_with(p)) return true;
  }
  return std::find(ZONES.begin(), ZONES.end(), name) != ZONES.end();
}

std::string fmt_time(Instant t, const TimeZone& zone) {
  auto local = zone.to_local(t);
  // Rounding down to the day, not toward zero, keeps the result non-negative for instants before
  // 1970 as well.
  auto since_midnight = local - std::chrono::floor<std::chrono::days>(local);
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count();
  int hour = static_cast<int>(minutes / 60);
  int minute = static_cast<int>(minutes % 60);
  if (!uses_ampm(zone)) return fmt::format("{:02}:{:02}", hour, minute);
  // Hours 0 and 12 both show as 12: 00:05 becomes "12:05 AM" and 13:05 becomes "1:05 PM".
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", h12, minute, hour < 12 ? "AM" : "PM");
}

std::optional<int> day_number(std::string_view abbreviation) {
  for (int i = 0; i < 7; ++i) {
    if (DAY_NAMES[i] == abbreviation) return i;
  }
  return std::nullopt;
}

bool SessionWindow::contains(Instant t, const std::optional<TimeZone>& default_tz) const {
  const std::optional<TimeZone>& zone = tz ? tz : default_tz;
  auto local = zone ? zone->to_local(t) : std::chrono::local_time<microseconds>{t.time_since_epoch()};
  auto day = std::chrono::floor<std::chrono::days>(local);
  // The ISO encoding runs from Monday 1 to Sunday 7; subtracting one matches the numbering used in
  // days.
  int weekday = static_cast<int>(std::chrono::weekday{day}.iso_encoding()) - 1;  // Monday 0
  if (!days.contains(weekday)) return false;
  auto time_of_day = local - day;
  auto from = std::chrono::hours{start.hour} + std::chrono::minutes{start.minute};
  auto until = std::chrono::hours{end.hour} + std::chrono::minutes{end.minute};
  // With a window of 09:30 to 16:00, 15:59:59 is inside and 16:00:00 is not. An end at or before
  // the start contains nothing.
  return from <= time_of_day && time_of_day < until;
}

}  // namespace halvora
