#include "shell/tray.h"

#include <chrono>
#include <memory>
#include <system_error>

#include <libayatana-appindicator/app-indicator.h>

#include "platform/delivery.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/reveal.h"
#include "platform/threads.h"
#include "shell/host.h"
#include "shell/web_policy.h"

namespace halvora::shell {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.menubar");
  return logger;
}

// How long the opener is watched for a failure of its own ("no application for this file"). The
// program it opens runs on without any limit: an editor may stay open all day.
constexpr auto OPEN_RULES_WATCH = std::chrono::seconds(3);

// The freedesktop StatusNotifier watcher, through which panels (its hosts) find items.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";

GtkWidget* add_item(GtkWidget* menu, const char* text, GCallback action, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_signal_connect(item, "activate", action, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

std::filesystem::path own_executable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

void Tray::set_state(std::string state, std::string label) {
  if (auto look = titles_.offer(std::move(state), std::move(label))) {
    run_on_main([this, look = std::move(*look)] { _apply(look); });
  }
}

void Tray::install(GtkWindow* widget, std::filesystem::path config_file, std::function<void()> on_quit) {
  widget_ = widget;
  config_file_ = std::move(config_file);
  on_quit_ = std::move(on_quit);

  AppIndicator* indicator =
      app_indicator_new("halvora", std::string(TRAY_ICON).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // A build or a private install keeps its icons beside it; an installed package's are in the theme.
  if (auto icons = tray_icon_theme_path(own_executable())) {
    app_indicator_set_icon_theme_path(indicator, icons->c_str());
  }
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  GtkWidget* menu = gtk_menu_new();
  toggle_item_ = add_item(menu, gtk_widget_get_visible(GTK_WIDGET(widget_)) ? "Hide Halvora" : "Show Halvora",
                          G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->_toggle(); }), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, "Edit rules…", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
             static_cast<Tray*>(self)->_edit_rules();
           }),
           this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, "Quit Halvora", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
             auto* tray = static_cast<Tray*>(self);
             if (tray->on_quit_) tray->on_quit_();
           }),
           this);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  indicator_ = G_OBJECT(indicator);  // kept for the life of the process

  // The entry follows the window whoever shows or hides it (a breach brings it forward, the widget
  // has its own hide control), not only this menu.
  g_signal_connect(widget_, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Tray*>(self)->_shown(true); }),
                   this);
  g_signal_connect(widget_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Tray*>(self)->_shown(false); }),
                   this);

  _apply(titles_.install());
  _watch_host();
}

void Tray::_apply(const TrayLook& look) {
  if (!indicator_) return;
  auto* indicator = APP_INDICATOR(indicator_);
  // This indicator library has no tooltip of its own: panels show the title (and read the icon's
  // description aloud) instead, so both carry the hover text.
  app_indicator_set_icon_full(indicator, std::string(look.icon).c_str(), look.tooltip.c_str());
  app_indicator_set_title(indicator, look.tooltip.c_str());
  app_indicator_set_label(indicator, look.title.c_str(), "◆  −$00,000");
}

void Tray::_shown(bool visible) {
  if (toggle_item_) gtk_menu_item_set_label(GTK_MENU_ITEM(toggle_item_), visible ? "Hide Halvora" : "Show Halvora");
}

void Tray::_toggle() {
  try {
    if (gtk_widget_get_visible(GTK_WIDGET(widget_))) {
      gtk_widget_hide(GTK_WIDGET(widget_));  // the window and its page stay alive
    } else {
      gtk_widget_show(GTK_WIDGET(widget_));
      gtk_window_present(widget_);
    }
  } catch (const std::exception& e) {
    log()->warn("toggle failed: {}", log_text(e.what()));
  }
}

void Tray::_edit_rules() const {
  // The opener runs detached on a thread of its own: the editor it starts is never tied to this
  // program, and only the opener's own quick failure is reported.
  Command command = open_file_command(NATIVE_DELIVERY_PLATFORM, config_file_);
  thread_without_signals([command = std::move(command)] {
    try {
      auto ended = spawn_detached(command, OPEN_RULES_WATCH);
      if (ended && !ended->ok()) log()->warn("open rules failed: {}", log_text(ended->describe()));
    } catch (const std::exception& e) {
      log()->warn("open rules failed: {}", log_text(e.what()));
    }
  }).detach();
}

void Tray::_watch_host() {
  g_bus_watch_name(
      G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* bus, const char*, const char* owner, gpointer self) {
        static_cast<Tray*>(self)->_watcher_appeared(bus, owner);
      },
      +[](GDBusConnection*, const char*, gpointer self) { static_cast<Tray*>(self)->_watcher_vanished(); }, this,
      nullptr);
}

void Tray::_watcher_appeared(GDBusConnection* bus, const char* owner) {
  _drop_watcher();  // a new owner: nothing of the old one's carries over
  watcher_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  watcher_owner_ = owner;
  // A panel that starts (or restarts) later registers as a host; either change is asked about anew.
  const char* members[2] = {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"};
  for (int i = 0; i < 2; ++i) {
    host_signals_[i] = g_dbus_connection_signal_subscribe(
        bus, owner, WATCHER_INTERFACE, members[i], WATCHER_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
          static_cast<Tray*>(self)->_ask_host_registered();
        },
        this, nullptr);
  }
  _ask_host_registered();
}

void Tray::_watcher_vanished() {
  _drop_watcher();
  _host_is(false);
}

void Tray::_drop_watcher() {
  if (watcher_bus_) {
    for (guint& id : host_signals_) {
      if (id != 0) g_dbus_connection_signal_unsubscribe(watcher_bus_, id);
      id = 0;
    }
    g_object_unref(watcher_bus_);
    watcher_bus_ = nullptr;
  }
  watcher_owner_.clear();
}

void Tray::_ask_host_registered() {
  if (!watcher_bus_) return;
  // The answer names the owner it was asked of; one from a watcher since replaced is dropped.
  struct Asked {
    Tray* tray;
    std::string owner;
  };
  g_dbus_connection_call(
      watcher_bus_, watcher_owner_.c_str(), WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", WATCHER_INTERFACE, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        bool registered = false;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        } else {
          log()->debug("could not ask the status notifier watcher for a host: {}", log_text(error->message));
          g_error_free(error);
        }
        if (asked->owner == asked->tray->watcher_owner_) asked->tray->_host_is(registered);
      },
      new Asked{this, watcher_owner_});
}

void Tray::_host_is(bool present) {
  const Host now = present ? Host::present : Host::absent;
  if (now == host_) return;
  host_ = now;
  if (present) {
    log()->info("menu-bar item installed");
  } else {
    log()->warn("menu bar unavailable (no status notifier host) — running without it");
  }
}

}  // namespace halvora::shell
