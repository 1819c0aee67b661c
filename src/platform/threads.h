#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace halvora {

/// Starts a helper thread that never takes a process-directed signal. SIGINT and SIGTERM belong to
/// the event loop: a helper thread with them unblocked could be the one the kernel picks, and in
/// the moment the loop's handlers are being replaced that would end the program mid-stop.
template <class F>
std::thread thread_without_signals(F&& body) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);  // a new thread starts with its creator's mask
  struct Restore {
    sigset_t mask;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  return std::thread(std::forward<F>(body));
}

}  // namespace halvora
