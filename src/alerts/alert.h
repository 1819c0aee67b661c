#pragma once
// One call-out, whatever produced it.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora {

struct Alert {
  std::string key;        // condition identity for repeat suppression, e.g. "daily_loss:90@17"
  std::string severity;   // "calm" < "urgent" < "critical"
  std::string rule;       // short display name, e.g. "Revenge trade"
  std::string voice;      // line to speak; blank is never spoken
  std::string message;    // line shown; "[<account>] " in front on a multi-account day
  std::string account{};  // display name of the account, empty when none
  // Keys of the alerts merged into this one (may include `key`); empty for an ordinary alert. A
  // merged alert passes repeat suppression while any of its parts is still unannounced.
  std::vector<std::string> part_keys{};
  bool operator==(const Alert&) const = default;
};

/// The severities and their rank, mildest first.
inline constexpr std::array<std::pair<std::string_view, int>, 3> SEVERITY_ORDER = {{
    {"calm", 0},
    {"urgent", 1},
    {"critical", 2},
}};

/// Rank of a severity: "calm" 0, "urgent" 1, "critical" 2, anything else 0.
inline int severity_rank(std::string_view severity) {
  for (const auto& [name, rank] : SEVERITY_ORDER) {
    if (name == severity) return rank;
  }
  return 0;
}

}  // namespace halvora
