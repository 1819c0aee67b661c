#pragma once
// What the page's two charts draw: today's realized P&L curve and the last recorded days.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <date/date.h>

#include "config/clock.h"

namespace halvora {

class Engine;
class SessionHistory;
struct DayRecord;

/// Points beyond this many are thinned evenly, so a busy day never swells the state message.
inline constexpr std::size_t CURVE_MAX_POINTS = 300;
/// Days the history chart shows.
inline constexpr std::size_t CHART_DAYS = 30;

/// One step of the curve: minutes from midnight of the trading day, the account, its day P&L after the
/// round trip and the day P&L over all accounts.
struct CurveStep {
  double t = 0;
  long long aid = 0;
  double acct_pnl = 0;
  double all_pnl = 0;
};

/// A rule break on the curve: when, whose, and how serious.
struct CurveMark {
  double t = 0;
  long long aid = 0;
  std::string severity;
};

struct DayCurve {
  std::optional<std::pair<double, double>> span;  // today's session windows, earliest start to latest end
  std::optional<double> now;                      // the current minute when it falls on the trading day
  std::vector<CurveStep> points;                  // time order, at most CURVE_MAX_POINTS
  std::vector<CurveMark> marks;                   // time order
};

/// The curve of the trading day `day` over the accounts whose state is on that day.
DayCurve day_curve(const Engine& engine, const TimeZone& tz, date::year_month_day day, Instant now);

/// The latest `count` records of the history in date order, oldest first.
std::vector<const DayRecord*> recent_days(const SessionHistory& history, std::size_t count = CHART_DAYS);

}  // namespace halvora
