#pragma once
// The tray item: an Ayatana indicator whose label mirrors the dashboard's state and the day's P&L,
// with a menu to hide or show the widget, open the rules file and quit.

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
  /// `config_file` opened by "Edit rules…", `on_quit` ends the application.
  void install(GtkWindow* widget, std::filesystem::path config_file, std::function<void()> on_quit);

 private:
  void _apply(const std::string& title);  // main thread
  void _toggle();
  void _edit_rules() const;

  TrayTitleKeeper titles_;

  // Main thread only.
  GObject* indicator_ = nullptr;
  GtkWidget* toggle_item_ = nullptr;
  GtkWindow* widget_ = nullptr;
  bool visible_ = true;
  std::filesystem::path config_file_;
  std::function<void()> on_quit_;
};

}  // namespace halvora::shell
