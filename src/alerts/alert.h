#pragma once
// One call-out, whatever produced it.

#include <string>
#include <string_view>
#include <vector>

namespace halvora {

struct Alert {
  std::string key;       // condition identity for repeat suppression, e.g. "daily_loss:90@17"
  std::string severity;  // "calm" < "urgent" < "critical"
  std::string rule;      // short display name, e.g. "Revenge trade"
  std::string voice;     // line to speak; blank is never spoken
  std::string message;   // line shown; "[<account>] " in front on a multi-account day
  std::string account;   // display name of the account, empty when none
  // Keys of the rule alerts merged into this one (empty for a single alert); each counts for repeats.
  std::vector<std::string> part_keys;
  bool operator==(const Alert&) const = default;
};

/// Rank of a severity: "calm" 0, "urgent" 1, "critical" 2, anything else 0.
inline int severity_rank(std::string_view severity) {
  if (severity == "critical") return 2;
  if (severity == "urgent") return 1;
  return 0;
}

}  // namespace halvora
