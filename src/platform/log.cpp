/*
 * Gives every logger one shared fan-out sink, so console and ring can be put in, swapped or added
 * later without touching the loggers that already exist. A message goes from its logger through
 * the fan-out to the console sink and, once installed, the ring, each formatting it with its own
 * copy of the same pattern. One mutex guards the shared handlers; console flushing and ring
 * reading work on shared pointers copied or moved out under it, after it is released.
 */
#include "platform/log.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "platform/console_sink.h"

namespace halvora {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

// "%*": the level name upper-case, left-aligned in seven characters (written on every line, so
// appended as it stands rather than formatted).
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
    // INFO gets three spaces; CRITICAL, at eight characters, gets none and pushes its message one
    // column right.
    for (std::size_t n = name.size(); n < 7; ++n) dest.push_back(' ');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
  // The flag must be added before the pattern is set, because set_pattern compiles the pattern
  // with the flags known by then.
  f->add_flag<LevelFlag>('*').set_pattern("%H:%M:%S %* %v");
  return f;
}

struct Handlers {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
  std::shared_ptr<ConsoleSink> console;
  spdlog::level::level_enum level = spdlog::level::info;
};

// The process-wide handlers: the one global the design allows (the log ring lives here).
Handlers& handlers() {
  static Handlers h;
  return h;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  std::string key(name);
  // Lookup and registration share one lock, since register_logger throws when two threads register
  // the same new name.
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key, h.fanout);
  logger->set_level(h.level);
  spdlog::register_logger(logger);
  return logger;
}

void setup_logging(bool verbose, int console_fd, std::chrono::milliseconds hold_max) {
  auto& h = handlers();
  std::shared_ptr<ConsoleSink> replaced;
  {
    std::lock_guard lock(h.mu);
    h.level = verbose ? spdlog::level::debug : spdlog::level::info;
    auto console = std::make_shared<ConsoleSink>(console_fd, hold_max);
    console->set_formatter(make_formatter());
    std::vector<spdlog::sink_ptr> sinks{console};
    // set_sinks replaces the whole list, so a ring installed earlier has to be put back or it
    // would stop receiving lines.
    if (h.ring) sinks.push_back(h.ring);
    h.fanout->set_sinks(std::move(sinks));
    replaced = std::exchange(h.console, std::move(console));
  }
  // The console it replaces writes out what it still holds.
  if (replaced) replaced->flush();
  // Reaches the loggers already registered; later ones take h.level in get_logger.
  spdlog::set_level(h.level);
}

void flush_log() {
  auto& h = handlers();
  std::shared_ptr<ConsoleSink> console;
  {
    std::lock_guard lock(h.mu);
    // The copy keeps the console alive through the flush even if setup_logging replaces it
    // meanwhile.
    console = h.console;
  }
  if (console) console->flush();
}

void install_log_ring() {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  // A second call keeps the ring and its lines; adding it again would record each message twice.
  if (h.ring) return;
  h.ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(LOG_RING_LINES);
  h.ring->set_formatter(make_formatter());
  h.fanout->add_sink(h.ring);
}

std::vector<std::string> log_ring_lines() {
  auto& h = handlers();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
  std::shared_ptr<ConsoleSink> console;
  {
    std::lock_guard lock(h.mu);
    ring = h.ring;
  }
  if (!ring) return {};
  auto lines = ring->last_formatted();
  // The formatter ends each line with a newline, which callers do not get.
  for (auto& l : lines) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  }
  return lines;
}

std::string format_log_line(int hour, int minute, int second, spdlog::level::level_enum level,
                            std::string_view message) {
  // Width and order must match make_formatter and LevelFlag: 9, 5, 3 and warn give "09:05:03
  // WARNING " and then the message.
  return fmt::format("{:02}:{:02}:{:02} {:<7} {}", hour, minute, second, level_name(level), message);
}

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\x";
      // High digit first: 0x1b gives 1 and then b, written as \x1b.
      out += HEX[u >> 4];
      out += HEX[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace halvora
