#include "platform/console_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

namespace halvora {
namespace {

using namespace std::chrono_literals;

// A console on an unlinked temporary file (a file never blocks the writer, whatever the batch size),
// logging the bare message.
struct Console {
  int fd;
  std::shared_ptr<ConsoleSink> sink;
  spdlog::logger log;

  explicit Console(std::chrono::milliseconds hold_max)
      : fd(open_temp()), sink(std::make_shared<ConsoleSink>(fd, hold_max)), log("console-test", sink) {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    log.set_level(spdlog::level::debug);
  }
  ~Console() { ::close(fd); }

  static int open_temp() {
    char name[] = "/tmp/halvora-console-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    return fd;
  }
  // Everything written to the console so far.
  std::string written() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
};

TEST(ConsoleSink, HoldsLesserLinesAndWritesThemInOrderWithTheNextWarningOrFlush) {
  Console c(1h);
  c.log.info("one");
  c.log.debug("two");
  EXPECT_EQ(c.written(), "");
  c.log.warn("call-out");
  EXPECT_EQ(c.written(), "one\ntwo\ncall-out\n");
  c.log.info("three");
  c.log.error("failed");
  c.log.info("four");
  EXPECT_EQ(c.written(), "one\ntwo\ncall-out\nthree\nfailed\n");
  c.sink->flush();
  EXPECT_EQ(c.written(), "one\ntwo\ncall-out\nthree\nfailed\nfour\n");
}

TEST(ConsoleSink, AHeldLineGoesOutByItselfOnceItHasWaitedItsTime) {
  Console c(20ms);
  c.log.info("late but not lost");
  // Bounded wait: the line is due after 20 ms; five seconds allow for a busy machine.
  for (int i = 0; i < 500 && c.written().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.written(), "late but not lost\n");
  c.log.info("and the next one");
  for (int i = 0; i < 500 && c.written().size() < 35; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.written(), "late but not lost\nand the next one\n");
}

TEST(ConsoleSink, ALargeBatchIsWrittenWithoutWaitingAndNothingIsLostAtTheEnd) {
  std::string written;
  {
    Console c(1h);
    const std::string line(99, 'x');  // 100 bytes with the newline
    const std::size_t lines = ConsoleSink::BATCH_MAX_BYTES / 100 + 1;
    for (std::size_t i = 0; i < lines; ++i) c.log.info(line);
    EXPECT_EQ(c.written().size(), lines * 100);
    c.log.info("held when the console goes");
    c.sink.reset();
    c.log.sinks().clear();  // the last owner: the sink writes what it holds as it goes
    written = c.written();
  }
  EXPECT_TRUE(written.ends_with("x\nheld when the console goes\n")) << written.substr(written.size() - 40);
}

// The thread ids of this process, from /proc.
std::set<std::string> threads_now() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
  return ids;
}

// The blocked-signal mask of one thread of this process, as /proc shows it.
unsigned long long blocked_signals_of(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// The interrupt that stops the daemon must reach its event loop, never a helper thread: in the moment
// the loop's handlers are replaced, a helper that took it would end the program mid-stop.
TEST(ConsoleSink, ItsTimerThreadNeverTakesTheStopSignals) {
  Console c(1h);
  const auto before = threads_now();
  c.log.info("held, which starts the timer");
  std::set<std::string> started;
  for (const auto& tid : threads_now()) {
    if (!before.contains(tid)) started.insert(tid);
  }
  ASSERT_EQ(started.size(), 1u);
  const unsigned long long mask = blocked_signals_of(*started.begin());
  EXPECT_TRUE(mask & (1ull << (SIGINT - 1))) << std::hex << mask;
  EXPECT_TRUE(mask & (1ull << (SIGTERM - 1))) << std::hex << mask;
  // and the thread that started it keeps taking them
  sigset_t own;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &own);
  EXPECT_FALSE(sigismember(&own, SIGINT));
}

}  // namespace
}  // namespace halvora
