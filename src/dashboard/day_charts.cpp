/*
 * Turns the engine's per-account curves and break marks into one time-ordered chart, and picks the
 * latest records of the history. day_curve gathers the points of the accounts on the given day,
 * sorts them, runs a total across accounts and only then thins the result. Times on the chart are
 * minutes from the day's local midnight, all computed by minutes_into so that points, marks and
 * the current time line up.
 */
#include "dashboard/day_charts.h"

#include <algorithm>
#include <cmath>

#include "engine/engine.h"
#include "engine/history.h"

namespace halvora {
namespace {

// Halves go to the even neighbour in the default rounding mode: 0.25 becomes 0.2.
double tenth(double v) { return std::nearbyint(v * 10) / 10; }
double cents(double v) { return std::nearbyint(v * 100) / 100; }

// Minutes from local midnight of the day; negative for an evening session that opens the trading day.
double minutes_into(const TimeZone& tz, date::year_month_day day, Instant t) {
  // Wall-clock times are subtracted, so 18:00 on the evening before gives -360.
  const auto local = tz.to_local(t).time_since_epoch();
  const auto midnight = date::sys_days{day}.time_since_epoch();
  return tenth(std::chrono::duration<double, std::ratio<60>>(local - midnight).count());
}

std::optional<std::pair<double, double>> window_span(const std::vector<SessionWindow>& windows, const TimeZone& tz,
                                                     date::year_month_day day) {
  const int weekday = static_cast<int>(date::weekday{date::sys_days{day}}.iso_encoding()) - 1;  // Monday 0
  std::optional<std::pair<double, double>> span;
  for (const auto& w : windows) {
    // A window on its own clock is left out rather than placed at the wrong hour.
    if (w.tz && !(*w.tz == tz)) continue;
    if (!w.days.contains(weekday)) continue;
    const double start = w.start.hour * 60 + w.start.minute;
    const double end = w.end.hour * 60 + w.end.minute;
    // A window that crosses midnight, such as 22:00 to 02:00 (1320 and 120), is left out.
    if (end <= start) continue;
    if (!span) span = std::pair{start, end};
    span->first = std::min(span->first, start);
    span->second = std::max(span->second, end);
  }
  return span;
}

// Evenly spaced picks that always keep the first and the last point.
std::vector<CurveStep> thinned(std::vector<CurveStep> points) {
  if (points.size() <= CURVE_MAX_POINTS) return points;
  std::vector<CurveStep> out;
  out.reserve(CURVE_MAX_POINTS);
  // 599 points give a stride of 2 and the indices 0, 2 up to 598. The stride is above 1 here, so
  // no point is picked twice.
  const double stride = static_cast<double>(points.size() - 1) / static_cast<double>(CURVE_MAX_POINTS - 1);
  for (std::size_t i = 0; i < CURVE_MAX_POINTS; ++i) {
    out.push_back(points[static_cast<std::size_t>(std::llround(static_cast<double>(i) * stride))]);
  }
  return out;
}

}  // namespace

DayCurve day_curve(const Engine& engine, const TimeZone& tz, date::year_month_day day, Instant now) {
  DayCurve curve;
  curve.span = window_span(engine.config().session_windows, tz, day);
  const double now_t = minutes_into(tz, day, now);
  // Accepts noon of the day before up to the day's closing midnight; otherwise now stays unset.
  if (now_t >= -12 * 60 && now_t < 24 * 60) curve.now = now_t;

  struct Raw {
    Instant ts;
    long long aid;
    double pnl;
  };
  std::vector<Raw> raw;
  for (const auto& s : engine.states) {
    if (s.day != day) continue;
    for (const auto& p : s.curve) raw.push_back(Raw{p.ts, s.account_id, p.pnl});
    for (const auto& m : s.break_marks) curve.marks.push_back(CurveMark{minutes_into(tz, day, m.ts), s.account_id, m.severity});
  }
  // Stable, so points with equal times keep their account's own order, which the running total
  // below depends on.
  std::stable_sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.ts < b.ts; });
  std::stable_sort(curve.marks.begin(), curve.marks.end(),
                   [](const CurveMark& a, const CurveMark& b) { return a.t < b.t; });

  // The all-accounts line steps by each account's change, so it is the sum of the accounts' last values.
  std::vector<std::pair<long long, double>> last;
  double all = 0;
  curve.points.reserve(raw.size());
  for (const auto& r : raw) {
    auto it = std::find_if(last.begin(), last.end(), [&](const auto& e) { return e.first == r.aid; });
    if (it == last.end()) it = last.insert(last.end(), std::pair{r.aid, 0.0});
    // An account starts from 0. If A reaches 100, B -40 and A then 150, the total goes 100, 60,
    // 110. Rounding happens only on output, so it never builds up in the total.
    all += r.pnl - it->second;
    it->second = r.pnl;
    curve.points.push_back(CurveStep{minutes_into(tz, day, r.ts), r.aid, cents(r.pnl), cents(all)});
  }
  // Thinned last, so the points that stay carry totals that include the dropped ones.
  curve.points = thinned(std::move(curve.points));
  return curve;
}

std::vector<const DayRecord*> recent_days(const SessionHistory& history, std::size_t count) {
  std::vector<const DayRecord*> days;
  days.reserve(history.days().size());
  // The pointers refer to the history's own records and hold only while those stay in place.
  for (const auto& d : history.days()) days.push_back(&d);
  std::sort(days.begin(), days.end(), [](const DayRecord* a, const DayRecord* b) { return a->date < b->date; });
  // With 45 records and a count of 30, the 15 oldest go.
  if (days.size() > count) days.erase(days.begin(), days.end() - static_cast<std::ptrdiff_t>(count));
  return days;
}

}  // namespace halvora
