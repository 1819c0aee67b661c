#pragma once
// What every rule check shares in writing a call-out: the alert itself, the loss levels and the way
// amounts are spoken.

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "alerts/alert.h"

namespace halvora::callout {

/// The levels of a loss ladder in percent of its limit, highest first.
inline constexpr int LOSS_LEVELS[] = {100, 90, 70};

/// An alert whose spoken and shown lines are the same text.
inline Alert make_alert(std::string key, const char* severity, const char* rule, std::string text) {
  Alert a;
  a.key = std::move(key);
  a.severity = severity;
  a.rule = rule;
  a.voice = text;
  a.message = std::move(text);
  return a;
}

/// Whole dollars, ties to even (the default floating-point rounding mode), no separators.
inline std::string whole_dollars(double amount) { return fmt::format("{:.0f}", std::nearbyint(amount)); }

/// The highest of 100, 90, 70 that pct reaches and the latch has not announced; 0 for none.
inline int next_level(double pct, int fired) {
  for (int level : LOSS_LEVELS) {
    if (pct >= level) return fired >= level ? 0 : level;
  }
  return 0;
}

}  // namespace halvora::callout
