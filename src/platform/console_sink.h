#pragma once
// The console handler: formatted lines gathered in memory and written in one system call per batch,
// so a burst of lines (a fast replay logs one per fill) costs one write instead of one each, while a
// warning (every call-out is one) still reaches the console at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace halvora {

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// A batch that reaches this size is written without waiting.
  static constexpr std::size_t BATCH_MAX_BYTES = 64 * 1024;

  /// Writes to `fd` (not owned). Lines below WARNING are held at most `hold_max`.
  ConsoleSink(int fd, std::chrono::milliseconds hold_max);
  /// Writes whatever is still held.
  ~ConsoleSink() override;
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void write_held();
  void run_timer();

  const int fd_;
  const std::chrono::milliseconds hold_max_;
  spdlog::memory_buf_t held_;
  std::chrono::steady_clock::time_point held_since_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread timer_;  // writes a batch once it has waited hold_max; started with the first held line
};

}  // namespace halvora
