#include "shell/shell.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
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
#include "shell/widget_logic.h"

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

// This process's claim on the user's one widget (a name on the session bus), held until the process
// ends: like the toolkit's main loop, there is one per process. None when there is no session bus.
GApplication*& claimed_instance() {
  static GApplication* instance = nullptr;
  return instance;
}

// The product icon on every window of the program: the icon theme's "halvora" where the package
// installed it, else the file shipped beside the program.
void set_window_icon(const std::optional<std::filesystem::path>& file) {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "halvora")) {
    gtk_window_set_default_icon_name("halvora");
    return;
  }
  if (!file) {
    log()->debug("could not set window icon: not in the icon theme and no shipped file");
    return;
  }
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128}) {
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(file->c_str(), size, size, &error);
    if (icon == nullptr) {
      log()->debug("could not set window icon: {}", log_text(error ? error->message : file->string()));
      g_clear_error(&error);
      break;
    }
    icons = g_list_append(icons, icon);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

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

bool claim_widget() {
  const std::string id = instance_id(g_get_user_config_dir());
  std::string path = "/" + id;
  std::replace(path.begin(), path.end(), '.', '/');
  // A holder that died a moment ago still owns the name until the bus notices: its silence frees it
  // for the next try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      log()->warn("could not check for a running widget ({}) — starting this one", log_text(error->message));
      g_clear_error(&error);
      g_object_unref(app);
      return true;
    }
    if (!g_application_get_is_remote(app)) {
      // Without a session bus nobody can be asked; a second launch is then told off by the taken port.
      if (g_application_get_dbus_connection(app) == nullptr) {
        log()->debug("no session bus: a second launch will not find this widget");
      }
      claimed_instance() = app;
      return true;
    }
    // Asked with a reply, so that the answer says the running widget heard it.
    GVariantBuilder no_platform_data;
    g_variant_builder_init(&no_platform_data, G_VARIANT_TYPE_VARDICT);
    GVariant* reply = g_dbus_connection_call_sync(
        g_application_get_dbus_connection(app), id.c_str(), path.c_str(), "org.freedesktop.Application", "Activate",
        g_variant_new("(a{sv})", &no_platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
        &error);
    g_object_unref(app);
    if (reply != nullptr) {
      g_variant_unref(reply);
      log()->info("Halvora is already running — showing its widget");
      return false;
    }
    log()->debug("the running widget did not answer: {}", log_text(error ? error->message : "no reply"));
    g_clear_error(&error);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  log()->warn("another Halvora holds the widget but does not answer — starting this one");
  return true;
}

void run_widget(const WidgetLaunch& launch, std::function<DaemonEnd(const ShellLinks&)> daemon) {
  g_set_application_name("Halvora");
  set_window_icon(launch.icon_file);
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
  widget->set_quit([] { gtk_main_quit(); });
  // Hidden to the tray only where a panel draws the tray item.
  widget->set_tray_check([tray] { return tray->available(); });
  widget->show();
  // A second launch asks this one to show its widget.
  if (GApplication* instance = claimed_instance()) {
    g_signal_connect(instance, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                       log()->info("a second launch asked for the widget — showing it");
                       static_cast<Widget*>(data)->present();
                     }),
                     widget);
  }

  ShellLinks links;
  links.menubar = [tray](const std::string& state, const std::string& label) { tray->set_state(state, label); };
  links.clear_web_session = [host](std::function<void(bool)> answer) { host->clear_web_session(std::move(answer)); };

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
