#pragma once
// Logging: one console handler on stderr ("HH:MM:SS LEVEL   message"), one logger per component
// under the "kestrin." names, and the in-memory ring of the newest formatted lines for diagnostics.

#include <chrono>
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

/// Longest a console line below WARNING is held back before it is written.
inline constexpr std::chrono::milliseconds CONSOLE_HOLD_MAX{100};

/// Sets the level (DEBUG when verbose, else INFO) and puts the console handler in place, writing to
/// `console_fd` (stderr). Lines are written in batches, one system call each: a WARNING or worse at
/// once, together with every line held before it; lesser lines when the event loop goes idle
/// (flush_log), after `hold_max` at the latest, or when a batch grows large.
void setup_logging(bool verbose, int console_fd = 2, std::chrono::milliseconds hold_max = CONSOLE_HOLD_MAX);

/// Writes the console lines held back. The event loop calls it whenever it has nothing ready to run;
/// whatever writes to stderr directly calls it first, so that the console keeps its order.
void flush_log();

/// Adds the diagnostics ring as a second handler; call after setup_logging.
void install_log_ring();

/// The ring's formatted lines, oldest first (empty when the ring is not installed).
std::vector<std::string> log_ring_lines();

/// Text from outside (a name the page sent, a voice name) made safe for one log line: control
/// characters are written as escapes (\n, \r, \t, \xNN, DEL as \x7f), so no input can forge a line of
/// the log, the diagnostics ring or the diagnostics file. Everything else, UTF-8 included, stays.
std::string log_text(std::string_view text);

/// Formats one line as the console shows it (without the newline); exposed for tests.
std::string format_log_line(int hour, int minute, int second, spdlog::level::level_enum level,
                            std::string_view message);

}  // namespace halvora
