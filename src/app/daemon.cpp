#include "app/daemon.h"

#include <signal.h>

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "platform/errors.h"
#include "platform/log.h"

namespace halvora {
namespace asio = boost::asio;

namespace {

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Runs the loop until it stops or runs out of work. Log lines are held back while handlers are
// ready to run and written whenever the loop is about to wait, so the console is current whenever
// the daemon is idle.
void run_flushing_log_when_idle(asio::io_context& ioc) {
  for (;;) {
    ioc.poll();
    flush_log();
    if (ioc.stopped() || ioc.run_one() == 0) return;
  }
}

}  // namespace

bool run_until_interrupted(const std::function<asio::awaitable<void>(StopHooks&)>& sequence,
                           bool ignore_signals_after) {
  bool interrupted = false;
  std::exception_ptr failure;
  StopHooks hooks;
  // Declared before the loop so that it outlives it: a sequence the loop still holds keeps a slot
  // of this signal until the loop is gone.
  asio::cancellation_signal cancel;
  {
    asio::io_context ioc;
    asio::signal_set signals(ioc, SIGINT, SIGTERM);

    // The first interrupt cancels the sequence, whose stop path then runs to its end; any later one
    // only asks that stop path to hurry. Abandoning the stop half-way would leave the pipeline torn
    // down in no order at all, and the stop line unprinted.
    std::function<void(const boost::system::error_code&, int)> on_signal =
        [&](const boost::system::error_code& ec, int) {
          if (ec) return;
          const bool first = !interrupted;
          interrupted = true;
          if (first && !hooks.stopping) {
            cancel.emit(asio::cancellation_type::terminal);
          } else if (hooks.hurry) {
            hooks.hurry();
          }
          signals.async_wait(on_signal);
        };
    signals.async_wait(on_signal);

    asio::co_spawn(ioc, sequence(hooks), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     failure = e;
                     signals.cancel();
                     // Whatever the sequence left behind is not waited for once it has ended.
                     ioc.stop();
                   }));
    run_flushing_log_when_idle(ioc);

    // Removing the last handler of a signal puts the default action (ending the process) back; an
    // interrupt in the moment between that and ignoring it would end the program without its stop
    // line. Blocking it here is not enough: threads that libraries start before main (the web
    // engine's) take it as well. A second registration that is never removed keeps the default
    // action from ever coming back.
    if (ignore_signals_after) {
      static auto* const keeper_loop = new asio::io_context;
      static auto* const keeper = new asio::signal_set(*keeper_loop, SIGINT, SIGTERM);
      (void)keeper;
    }
  }
  if (ignore_signals_after) {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
  }

  if (interrupted) {
    if (failure && !is_cancellation(failure)) {
      get_logger("kestrin.app")->error("error while stopping: {}", what_of(failure));
    }
    return true;
  }
  if (failure) std::rethrow_exception(failure);
  return false;
}

bool run_daemon(Config& cfg, const DaemonRun& run) {
  return run_until_interrupted(
      [&](StopHooks& hooks) -> asio::awaitable<void> {
        hooks.on_dashboard = run.on_dashboard;
        if (run.fixture) return main_replay(cfg, *run.fixture, run.speed, run.mute, run.ui_port, run.loop, &hooks);
        return main_live(cfg, run.mute, run.ui_port, &hooks);
      },
      /*ignore_signals_after=*/true);
}

}  // namespace halvora
