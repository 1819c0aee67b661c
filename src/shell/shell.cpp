#include "shell/shell.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <gtk/gtk.h>

#include "platform/errors.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "shell/host.h"
#include "shell/login_window.h"
#include "shell/tray.h"
#include "shell/web_policy.h"
#include "shell/widget.h"

namespace halvora::shell {
namespace {

using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.widget");
  return logger;
}

constexpr auto SERVER_WAIT = 15s;
constexpr auto CONNECT_TIMEOUT = 500ms;
constexpr auto RETRY_PAUSE = 250ms;

// One connection attempt to 127.0.0.1:port within the timeout.
bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(CONNECT_TIMEOUT.count())) == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return ok;
}

bool wait_for_server(int port) {
  const auto deadline = std::chrono::steady_clock::now() + SERVER_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_answers(port)) return true;
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
  return false;
}

// How the GTK loop was left; written on the main thread only.
struct Ending {
  bool daemon_ended = false;
  DaemonEnd daemon;
};

[[noreturn]] void end_process(const Ending& ending) {
  flush_log();
  if (ending.daemon_ended && ending.daemon.interrupted) {
    std::cerr << "\nKestrin stopped." << std::endl;
    std::_Exit(0);
  }
  if (ending.daemon_ended && ending.daemon.exit_code != 0) {
    std::cerr << ending.daemon.message << std::endl;
    std::_Exit(ending.daemon.exit_code);
  }
  std::cerr.flush();
  // The daemon's thread and the web engine's helpers go with the process; the daemon's stop path is
  // not run when the trader closes the widget.
  std::_Exit(0);
}

}  // namespace

void run_widget(const WidgetLaunch& launch, std::function<DaemonEnd(const ShellLinks&)> daemon) {
  route_toolkit_logs();
  g_set_application_name("Halvora");
  const int port = port_of_url(launch.url);

  // Everything below lives until the process ends: callbacks of windows, timers and threads point at it.
  static Ending ending;
  auto* host = new WebHost(launch.data_dir);
  auto* tray = new Tray();
  auto* logins = new LoginWindows(*host, port, login_url_from_environment());
  auto* widget = new Widget(*host, *logins, WidgetOptions{launch.url, launch.data_dir});

  // Closing the widget ends the program, login windows included.
  g_signal_connect(widget->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<LoginWindows*>(data)->close_all();
                     gtk_main_quit();
                   }),
                   logins);
  widget->show();

  ShellLinks links;
  links.menubar = [tray](const std::string& state, const std::string& label) { tray->set_state(state, label); };
  links.clear_web_session = [host] { return host->clear_web_session(); };

  // The daemon: whatever ends it ends the widget too, so a daemon that failed to start never leaves
  // a window that watches nothing.
  thread_without_signals([daemon = std::move(daemon), links, widget]() {
    DaemonEnd end;
    try {
      end = daemon(links);
    } catch (const std::exception& e) {
      end = DaemonEnd{false, 1, e.what()};
    } catch (...) {
      end = DaemonEnd{false, 1, "the daemon stopped with an unknown error"};
    }
    run_on_main([end, widget] {
      ending.daemon_ended = true;
      ending.daemon = end;
      // Its destroy handler ends the loop; a widget already gone has ended it.
      if (widget->alive()) gtk_widget_destroy(GTK_WIDGET(widget->window()));
    });
  }).detach();

  // The setup thread only waits for the dashboard, then hands the rest to the main thread.
  thread_without_signals([port, widget, tray, config_file = launch.config_file]() {
    const bool answered = wait_for_server(port);
    if (!answered) log()->warn("dashboard server never came up on :{} — widget may be blank", port);
    run_on_main([answered, widget, tray, config_file] {
      if (!widget->alive()) return;  // the program is on its way out
      try {
        tray->install(widget->window(), config_file, [] { gtk_main_quit(); });
      } catch (const std::exception& e) {
        log()->warn("menu bar setup skipped: {}", log_text(e.what()));
      }
      widget->finish_setup(answered);
    });
  }).detach();

  gtk_main();
  end_process(ending);
}

}  // namespace halvora::shell
