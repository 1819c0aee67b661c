#pragma once
// Collects what one component logs, at every level, for as long as it lives.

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
  explicit LogCapture(std::string_view logger_name)
      : logger_(get_logger(logger_name)), sink_(std::make_shared<Sink>()), level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    logger_->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  /// Whether some line reads exactly `text`.
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.text == text) return true;
    }
    return false;
  }
  /// Whether some line begins with `prefix`.
  bool contains_prefix(std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (std::string_view(l.text).starts_with(prefix)) return true;
    }
    return false;
  }
  /// Texts of the lines at exactly this level.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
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
