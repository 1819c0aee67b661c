#pragma once
// Logging: one console handler on stderr ("HH:MM:SS LEVEL   message"), one logger per component
// under the "kestrin." names, and the in-memory ring of the newest formatted lines for diagnostics.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace halvora {

/// Lines the diagnostics ring keeps.
inline constexpr std::size_t LOG_RING_LINES = 400;

/// The component's logger ("kestrin.rules", ...), created on first use; every logger writes to the
/// same handlers, so a handler added later reaches loggers made earlier.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

/// Sets the level (DEBUG when verbose, else INFO) and puts the console handler on stderr in place.
void setup_logging(bool verbose);

/// Adds the diagnostics ring as a second handler; call after setup_logging.
void install_log_ring();

/// The ring's formatted lines, oldest first (empty when the ring is not installed).
std::vector<std::string> log_ring_lines();

/// Formats one line as the console shows it (without the newline); exposed for tests.
std::string format_log_line(int hour, int minute, int second, spdlog::level::level_enum level,
                            std::string_view message);

}  // namespace halvora
