#pragma once
// Checked conversion of outside numbers to whole numbers: a double that is not finite or lies
// beyond what a long long holds has no integer value, and casting it is undefined behaviour.

#include <cmath>
#include <optional>

namespace halvora {

/// `v` truncated toward zero, or nothing when it is not finite or out of the long long range.
inline std::optional<long long> whole_number(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const double t = std::trunc(v);
  // -2^63 and 2^63 are exact doubles, so the bounds are exact.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<long long>(t);
}

}  // namespace halvora
