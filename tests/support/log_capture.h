#pragma once
// Collects what one component logs while it lives: the one log capture every test suite shares.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/log.h"

namespace halvora::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class LogCapture {
 public:
  /// Captures the lines of the named logger at `level` and above. The logger is opened down to that
  /// level while the capture lives (what it already let through stays so) and set back afterwards.
  explicit LogCapture(std::string_view logger_name, spdlog::level::level_enum level = spdlog::level::trace)
      : logger_(get_logger(logger_name)), sink_(std::make_shared<Sink>()), level_(logger_->level()) {
    sink_->set_level(level);
    logger_->sinks().push_back(sink_);
    logger_->set_level(std::min(level_, level));
  }
  ~LogCapture() {
    std::erase(logger_->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    logger_->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  /// The texts alone, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(std::move(l.text));
    return out;
  }
  /// Texts of the lines at exactly this level.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.level == level) out.push_back(std::move(l.text));
    }
    return out;
  }
  /// Texts of the warnings and worse.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.level >= spdlog::level::warn && l.level != spdlog::level::off) out.push_back(std::move(l.text));
    }
    return out;
  }
  /// Whether some line reads exactly `text`.
  bool contains(std::string_view text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& l) { return l.text == text; });
  }
  /// Whether some line begins with `prefix`.
  bool contains_prefix(std::string_view prefix) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& l) { return l.text.starts_with(prefix); });
  }
  /// Whether some line at exactly this level reads exactly `text`.
  bool has(spdlog::level::level_enum level, std::string_view text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& l) { return l.level == level && l.text == text; });
  }
  /// Every text, one per line (for failure messages).
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l.text + "\n";
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->lines_mu);
    sink_->lines.clear();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mu;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mu);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace halvora::testing
