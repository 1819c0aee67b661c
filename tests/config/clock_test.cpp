#include <gtest/gtest.h>

#include <date/date.h>

#include "config/clock.h"
#include "config/config_fixtures.h"

namespace halvora {
namespace {

using namespace std::chrono;
using testing::ScopedEnv;
using testing::TempDir;

Instant utc(int y, unsigned m, unsigned d, int h, int mi, int s = 0, int us = 0) {
  return Instant{sys_days{year{y} / month{m} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} +
                 microseconds{us}};
}

TimeZone zone(const char* name) {
  auto z = find_zone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(TimeZone{});
}

TEST(Clock, FmtTimeWritesTheRegionsClock) {
  struct Case {
    const char* name;
    TimeZone tz;
    Instant t;
    const char* expected;
  } cases[] = {
      {"half past midnight in Chicago", zone("America/Chicago"), utc(2024, 1, 10, 6, 30), "12:30 AM"},
      {"half past midnight in Berlin", zone("Europe/Berlin"), utc(2024, 1, 9, 23, 30), "00:30"},
      {"morning drops the leading zero", zone("America/New_York"), utc(2024, 7, 1, 13, 5), "9:05 AM"},
      {"half past noon", zone("America/New_York"), utc(2024, 7, 1, 16, 30), "12:30 PM"},
      {"evening on 12-hour", zone("America/New_York"), utc(2024, 1, 2, 4, 59, 59), "11:59 PM"},
      {"seconds never shown, 24-hour", zone("Asia/Tokyo"), utc(2024, 1, 1, 14, 59, 59), "23:59"},
      {"listed zone outside America", zone("Asia/Kolkata"), utc(2024, 1, 1, 3, 30), "9:00 AM"},
      {"US link name", zone("US/Eastern"), utc(2024, 1, 1, 18, 0), "1:00 PM"},
      {"fixed offset is 24-hour", TimeZone::fixed(hours{-5}, "EST"), utc(2024, 1, 1, 18, 7), "13:07"},
      {"before 1970", zone("UTC"), utc(1969, 12, 31, 23, 45), "23:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt_time(c.t, c.tz), c.expected);
  }
}

TEST(Clock, UsesAmpmByZoneName) {
  struct Case {
    const char* zone;
    bool expected;
  } cases[] = {
      {"America/Chicago", true},  {"Australia/Sydney", true}, {"Pacific/Honolulu", true}, {"Canada/Eastern", true},
      {"Asia/Dhaka", true},       {"Asia/Calcutta", true},    {"Africa/Cairo", true},     {"Europe/London", false},
      {"Asia/Tokyo", false},      {"UTC", false},             {"Asia/Kathmandu", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(uses_ampm(zone(c.zone)), c.expected);
  }
  EXPECT_FALSE(uses_ampm(TimeZone::fixed(hours{-5}, "America/Fake"))) << "fixed offsets always use 24 hours";
}

TEST(Clock, SessionWindowContains) {
  const auto new_york = zone("America/New_York");
  const SessionWindow weekdays{"NY", {0, 1, 2, 3, 4}, {9, 30}, {16, 0}, std::nullopt};
  const SessionWindow london{"LDN", {0, 1, 2, 3, 4}, {8, 0}, {9, 0}, zone("Europe/London")};
  const SessionWindow backwards{"late", {4}, {16, 0}, {9, 30}, std::nullopt};
  const SessionWindow empty{"none", {4}, {9, 30}, {9, 30}, std::nullopt};
  struct Case {
    const char* name;
    const SessionWindow& w;
    Instant t;
    std::optional<TimeZone> default_tz;
    bool expected;
  } cases[] = {
      // 2024-03-08 is a Friday; New York is on EST (UTC-5) that day.
      {"Friday 15:59:59 NY", weekdays, utc(2024, 3, 8, 20, 59, 59), new_york, true},
      {"Friday 16:00:00 NY is the end", weekdays, utc(2024, 3, 8, 21, 0), new_york, false},
      {"Friday 09:30:00 NY is the start", weekdays, utc(2024, 3, 8, 14, 30), new_york, true},
      {"a microsecond before the start", weekdays, utc(2024, 3, 8, 14, 29, 59, 999999), new_york, false},
      {"Saturday inside the hours", weekdays, utc(2024, 3, 9, 15, 0), new_york, false},
      {"Friday night NY is Saturday in UTC", weekdays, utc(2024, 3, 9, 1, 0), new_york, false},
      {"summer time: 13:30Z is 09:30 EDT", weekdays, utc(2024, 7, 12, 13, 30), new_york, true},
      {"winter time: 13:30Z is 08:30 EST", weekdays, utc(2024, 1, 12, 13, 30), new_york, false},
      {"no zone at all judges UTC", weekdays, utc(2024, 3, 8, 9, 30), std::nullopt, true},
      {"own zone London over Chicago", london, utc(2024, 3, 8, 8, 30), zone("America/Chicago"), true},
      {"Chicago hours do not count", london, utc(2024, 3, 8, 14, 30), zone("America/Chicago"), false},
      {"start after end holds nothing", backwards, utc(2024, 3, 8, 22, 0), new_york, false},
      {"start equal to end holds nothing", empty, utc(2024, 3, 8, 14, 30), new_york, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.w.contains(c.t, c.default_tz), c.expected);
  }
}

TEST(Clock, DayNumbers) {
  EXPECT_EQ(day_number("Mon"), 0);
  EXPECT_EQ(day_number("Sun"), 6);
  EXPECT_EQ(day_number("mon"), std::nullopt);
  EXPECT_EQ(day_number("Funday"), std::nullopt);
}

TEST(Clock, FindZoneRefusesUnknownNames) {
  for (const char* name : {"", "Mars/Base", "../../etc/passwd", "America/"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(find_zone(name).has_value());
  }
  EXPECT_EQ(zone("Europe/Paris").name(), "Europe/Paris");
}

TEST(Clock, LocalTimezoneSources) {
  TempDir dir;
  auto make_link = [&](const std::string& link, const std::string& target) {
    dir.write(target, "");
    std::filesystem::create_symlink(dir.path() / target, dir.path() / link);
    return dir.path() / link;
  };
  const auto plain_zoneinfo = make_link("lt-plain", "usr/share/zoneinfo/America/Chicago");
  const auto default_marker = make_link("lt-default", "var/db/timezone/zoneinfo.default/Europe/Paris");
  const auto unknown = make_link("lt-unknown", "zoneinfo/Mars/Base");
  const auto no_marker = make_link("lt-none", "elsewhere/Asia/Tokyo");
  // A chain of links is followed to its final target.
  std::filesystem::create_symlink(plain_zoneinfo, dir.path() / "lt-chain");
  const auto tz_file = dir.write("timezone", "  Asia/Tokyo  \nignored\n");
  const auto missing = dir.path() / "absent";

  struct Case {
    const char* name;
    std::optional<std::string> tz_env;
    std::filesystem::path localtime;
    std::filesystem::path timezone_file;
    const char* expected;
  } cases[] = {
      {"TZ wins, trimmed", std::string("  Europe/Berlin "), plain_zoneinfo, tz_file, "Europe/Berlin"},
      {"unknown TZ falls through to the link", std::string("Mars/Base"), plain_zoneinfo, tz_file, "America/Chicago"},
      {"blank TZ falls through", std::string("   "), plain_zoneinfo, tz_file, "America/Chicago"},
      {"zoneinfo.default marker", std::nullopt, default_marker, tz_file, "Europe/Paris"},
      {"chain of links", std::nullopt, dir.path() / "lt-chain", tz_file, "America/Chicago"},
      {"unknown name after the marker", std::nullopt, unknown, tz_file, "Asia/Tokyo"},
      {"no marker in the path", std::nullopt, no_marker, tz_file, "Asia/Tokyo"},
      {"missing link", std::nullopt, missing, tz_file, "Asia/Tokyo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_timezone({c.tz_env, c.localtime, c.timezone_file}).name(), c.expected);
  }
}

TEST(Clock, LocalTimezoneLastFallbackIsTheCurrentOffset) {
  TempDir dir;
  ScopedEnv env({"TZ"});
  env.set("TZ", "XYZ-3");  // a POSIX rule, not a zone name: the C library reads it as UTC+3 named XYZ
  auto tz = local_timezone({std::string("XYZ-3"), dir.path() / "absent", dir.path() / "absent"});
  EXPECT_TRUE(tz.is_fixed());
  EXPECT_EQ(tz.name(), "XYZ");
  EXPECT_EQ(fmt_time(utc(2024, 1, 1, 22, 15), tz), "01:15");
}

TEST(Clock, ResolveTimezone) {
  ScopedEnv env({"TZ"});
  env.set("TZ", "Asia/Tokyo");  // makes "the machine's zone" known
  struct Case {
    const char* name;
    std::optional<std::string_view> raw;
    const char* expected;
  } cases[] = {
      {"absent", std::nullopt, "Asia/Tokyo"},
      {"blank", "   ", "Asia/Tokyo"},
      {"auto", "auto", "Asia/Tokyo"},
      {"LOCAL in capitals", "LOCAL", "Asia/Tokyo"},
      {"System padded", " System ", "Asia/Tokyo"},
      {"unknown name", "Mars/Base", "Asia/Tokyo"},
      {"named zone, padded", "  Europe/London ", "Europe/London"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_timezone(c.raw).name(), c.expected);
  }
}

}  // namespace
}  // namespace halvora
