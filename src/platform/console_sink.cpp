/*
 * Batches formatted log lines and writes them to a file descriptor. spdlog calls sink_it_ and
 * flush_ with mutex_ held and the timer thread takes the same mutex, so it guards the batch, its
 * start time and the stop flag.
 */
#include "platform/console_sink.h"

#include <cerrno>

#include <unistd.h>

#include "platform/threads.h"

namespace halvora {

ConsoleSink::ConsoleSink(int fd, std::chrono::milliseconds hold_max) : fd_(fd), hold_max_(hold_max) {}

ConsoleSink::~ConsoleSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex released, since the timer thread needs it to leave its wait.
  if (timer_.joinable()) timer_.join();
  std::lock_guard lock(mutex_);
  write_held();
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  const bool was_empty = held_.size() == 0;
  formatter_->format(msg, held_);
  if (msg.level >= spdlog::level::warn || held_.size() >= BATCH_MAX_BYTES) {
    write_held();
    return;
  }
  // Only the first line of a batch sets its age, so later lines cannot put off the write.
  if (!was_empty) return;
  held_since_ = std::chrono::steady_clock::now();
  if (!timer_.joinable()) {
    timer_ = thread_without_signals([this] { run_timer(); });
  } else {
    wake_.notify_one();
  }
}

void ConsoleSink::flush_() { write_held(); }

void ConsoleSink::write_held() {
  const char* data = held_.data();
  std::size_t left = held_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A console that cannot be written to (closed, full and non-blocking) loses the lines, as an
    // unbuffered stream would; the daemon itself carries on.
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  held_.clear();
}

void ConsoleSink::run_timer() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (held_.size() == 0) {
      // The wait releases the mutex, and the loop then checks everything afresh, so a spurious
      // wake-up does no harm.
      wake_.wait(lock);
      continue;
    }
    const auto due = held_since_ + hold_max_;
    if (std::chrono::steady_clock::now() >= due) {
      write_held();
    } else {
      wake_.wait_until(lock, due);
    }
  }
}

}  // namespace halvora
