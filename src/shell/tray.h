#pragma once
// The tray item: an Ayatana indicator whose icon, label and title mirror the dashboard's state and
// the day's P&L, with a menu to hide or show the widget, open the rules file and quit.

#include <filesystem>
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "shell/web_policy.h"

namespace halvora::shell {

class Tray {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  /// Any thread, as often as the dashboard likes. Before installation the latest pair is kept and
  /// shown once the item exists, so a state handed over only once (replay) is never lost.
  void set_state(std::string state, std::string label);

  /// Main thread. Creates the indicator and its menu; `widget` is hidden and shown by the menu,
  /// `config_file` opened by "Edit rules…", `on_quit` ends the application. Then watches the session
  /// bus for a StatusNotifier host, the panel part that shows such items.
  void install(GtkWindow* widget, std::filesystem::path config_file, std::function<void()> on_quit);

  /// Main thread. Whether a panel shows the item now: a StatusNotifier host is registered on the
  /// session bus. False before installation, and while none is (hiding the widget would lose it).
  bool available() const { return host_ == Host::present; }

 private:
  enum class Host { unknown, absent, present };

  // Main thread.
  void _apply(const TrayLook& look);
  void _toggle();
  void _edit_rules() const;
  void _watch_host();
  void _watcher_appeared(GDBusConnection* bus, const char* owner);
  void _watcher_vanished();
  void _drop_watcher();
  void _ask_host_registered();
  void _host_is(bool present);
  void _shown(bool visible);

  TrayTitleKeeper titles_;

  // Main thread only.
  GObject* indicator_ = nullptr;
  GtkWidget* toggle_item_ = nullptr;
  GtkWindow* widget_ = nullptr;
  std::filesystem::path config_file_;
  std::function<void()> on_quit_;
  Host host_ = Host::unknown;
  GDBusConnection* watcher_bus_ = nullptr;  // while the watcher is on the bus
  std::string watcher_owner_;
  guint host_signals_[2] = {0, 0};
};

}  // namespace halvora::shell
