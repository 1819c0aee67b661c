#include "app/daemon.h"

#include <csignal>
#include <exception>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "app/pipeline.h"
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

bool run_until_interrupted(const std::function<asio::awaitable<void>()>& sequence) {
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  bool interrupted = false;
  std::exception_ptr failure;

  // The first interrupt lets the sequence stop in order; a second one means "stop now".
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (interrupted) {
          ioc.stop();
          return;
        }
        interrupted = true;
        cancel.emit(asio::cancellation_type::terminal);
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);

  asio::co_spawn(ioc, sequence(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   signals.cancel();
                   // Whatever the sequence left behind is not waited for once it has ended.
                   ioc.stop();
                 }));
  run_flushing_log_when_idle(ioc);

  if (failure && !(interrupted && is_cancellation(failure))) std::rethrow_exception(failure);
  return interrupted;
}

bool run_daemon(Config& cfg, const DaemonRun& run) {
  return run_until_interrupted([&]() -> asio::awaitable<void> {
    if (run.fixture) return main_replay(cfg, *run.fixture, run.speed, run.mute, run.ui_port, run.loop);
    return main_live(cfg, run.mute, run.ui_port);
  });
}

bool widget_available() { return false; }

void launch_widget(const std::string& url, const std::filesystem::path&) {
  throw std::runtime_error("the floating widget is not available in this build (wanted for " + url + ")");
}

}  // namespace halvora
