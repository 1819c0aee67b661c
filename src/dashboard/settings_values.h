#pragma once
// Reading settings the page sent: JSON values into numbers, flags and text, and the three structure
// sections (session windows, instruments, risk rows) checked in full. Each reader either returns the
// whole section or the error sentence for the trader, so a rejected request changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/clock.h"
#include "config/config.h"

namespace halvora::settings {

using ojson = nlohmann::ordered_json;

/// A finite number from a JSON number or from numeric text ("12.5", " 3 "); nothing for anything else
/// (flags, "inf", "nan", 1e999).
std::optional<double> finite_number(const ojson& v);
/// A whole number: a finite JSON number with its fraction cut off toward zero, or text holding a whole
/// number. Kept as a double, so a huge value is still a value (and then out of any range).
std::optional<double> whole_value(const ojson& v);
/// A value's truth: false, null, 0, empty text and an empty list or object are false.
bool truthy(const ojson& v);
/// Text of a value: text as it is, null as empty, anything else as its JSON form.
std::string value_text(const ojson& v);
/// A value as the trader sent it, in single quotes; '?' when missing or null.
std::string as_sent(const ojson* v);
/// Without leading and trailing white space.
std::string trim(std::string_view s);
/// The first `n` characters (not bytes) of UTF-8 text.
std::string cut(std::string_view s, std::size_t n);

inline constexpr std::size_t MAX_WINDOWS = 12;
inline constexpr std::size_t MAX_INSTRUMENTS = 40;
inline constexpr std::size_t MAX_RISK_ROWS = 20;
inline constexpr double MAX_MULTIPLIER = 1'000'000;

/// Either the section or the error sentence.
template <typename T>
using Checked = std::variant<T, std::string>;

/// Session windows from a list (at most the first 12).
Checked<std::vector<SessionWindow>> read_windows(const ojson& list);
/// Instruments from an object (at most the first 40), symbols cleaned; never empty.
Checked<std::vector<std::pair<std::string, double>>> read_instruments(const ojson& object);
/// Risk rows from a list (at most the first 20).
Checked<std::vector<AccountRisk>> read_risk_rows(const ojson& list);

}  // namespace halvora::settings
