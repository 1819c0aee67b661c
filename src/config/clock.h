#pragma once
// Trading-day clock: the configured time zone, how times of day are written, session windows.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace halvora {

/// A UTC instant with microsecond precision; every broker timestamp becomes one of these.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

/// A named IANA zone or, as the last fallback only, a fixed UTC offset named by its abbreviation.
class TimeZone {
 public:
  TimeZone();  // UTC
  static TimeZone named(const date::time_zone* zone);
  static TimeZone fixed(std::chrono::seconds offset, std::string abbreviation);

  /// The zone's text form: its IANA name, or the abbreviation of a fixed offset.
  const std::string& name() const { return name_; }
  bool is_fixed() const { return zone_ == nullptr; }
  /// Wall-clock time of the instant in this zone.
  std::chrono::local_time<std::chrono::microseconds> to_local(Instant t) const;
  bool operator==(const TimeZone& o) const { return name_ == o.name_ && offset_ == o.offset_; }

 private:
  const date::time_zone* zone_ = nullptr;
  std::chrono::seconds offset_{0};
  std::string name_;
};

/// The IANA zone of that name, or nothing when the database does not know it.
std::optional<TimeZone> find_zone(std::string_view name);

/// The machine's zone: TZ, then /etc/localtime, then the platform, then the current fixed offset.
TimeZone local_timezone();

/// Where local_timezone looks; the defaults are the machine's own places (tests point them elsewhere).
struct LocalZoneSources {
  std::optional<std::string> tz_env;                       // value of TZ, absent when unset
  std::filesystem::path localtime = "/etc/localtime";      // usually a link into the zone database
  std::filesystem::path timezone_file = "/etc/timezone";   // Debian's record of the zone name
};
/// local_timezone over the given sources; the last fallback is still the C library's current offset.
TimeZone local_timezone(const LocalZoneSources& sources);

/// The zone for the configuration's `timezone` value; blank/auto/local/system or unknown follow the machine.
TimeZone resolve_timezone(std::optional<std::string_view> raw);

/// True when times in this zone are written on a 12-hour clock.
bool uses_ampm(const TimeZone& zone);

/// The instant's wall-clock time in the zone, "9:05 AM" or "09:05"; never seconds.
std::string fmt_time(Instant t, const TimeZone& zone);

/// Weekday number Monday 0 .. Sunday 6 for "Mon".."Sun"; nothing for anything else.
std::optional<int> day_number(std::string_view abbreviation);
/// The abbreviations in weekday order, "Mon" first.
inline constexpr std::string_view DAY_NAMES[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  bool operator==(const TimeOfDay&) const = default;
};

/// A trading window on some weekdays, start inclusive, end exclusive; never spans midnight.
struct SessionWindow {
  std::string name = "session";
  std::set<int> days;  // Monday 0 .. Sunday 6
  TimeOfDay start;
  TimeOfDay end;
  std::optional<TimeZone> tz;  // absent: the configured zone

  /// True when the instant, on the window's own zone (else default_tz, else UTC), lies inside.
  bool contains(Instant t, const std::optional<TimeZone>& default_tz = std::nullopt) const;
};

}  // namespace halvora
