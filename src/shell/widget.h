#pragma once
// The floating widget: a frameless, always-on-top, resizable window showing the dashboard's compact
// page, dragged by its top bar, collapsible to a slim bar, with its geometry remembered in
// window.json. Its page reaches the host through window.halvoraBridge; a page whose web process dies
// is loaded again.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/widget_logic.h"

namespace halvora::shell {

class WebHost;
class LoginWindows;

struct WidgetOptions {
  std::string url;                                // the dashboard's compact address
  std::optional<std::filesystem::path> data_dir;  // where window.json lives
};

/// Main thread only; lives as long as the process.
class Widget {
 public:
  Widget(WebHost& host, LoginWindows& logins, WidgetOptions options);
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  /// False once the window is destroyed: work queued for it before then does nothing.
  bool alive() const { return window_ != nullptr; }
  int port() const { return port_; }

  /// Shows the window (first placement or the saved position) and logs the opening line.
  void show();
  /// The rest of the setup once the dashboard answered or the wait gave up: reload, drag, saving.
  void finish_setup(bool server_answered);

  /// What Ctrl+Q in the widget does: the same as the tray's Quit.
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }
  /// Whether a tray item is drawn somewhere, asked each time the page's hide control is used: hidden
  /// to the tray when there is one, minimized otherwise (a hidden window with no tray is lost).
  void set_tray_check(std::function<bool()> tray_shown) { tray_shown_ = std::move(tray_shown); }

  /// Shows a hidden or minimized widget and raises it (a second launch of the program asked for it).
  void present();

  // The bridge's operations.
  void bring_to_front();
  void set_opacity(double alpha);
  void set_collapsed(bool collapse);
  void hide_widget();

 private:
  void _on_bridge_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context);
  gboolean _on_press(GdkEventButton* event);
  gboolean _on_key(GdkEventKey* event);
  void _on_page_process_ended(WebKitWebProcessTerminationReason reason);
  void _on_load_changed(WebKitLoadEvent event);
  void _reload_after_end(std::chrono::milliseconds wait);
  GtkWidget* _make_cover();
  void _schedule_save();
  void _save_geometry();
  std::optional<Frame> _load_geometry() const;
  Frame _frame() const;
  void _set_min_height(int h);

  WebHost& host_;
  LoginWindows& logins_;
  WidgetOptions options_;
  int port_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::optional<Frame> saved_;
  CollapseState collapse_;
  bool saving_ = false;  // geometry events are saved once setup has finished
  guint save_timer_ = 0;

  std::function<void()> quit_;
  std::function<bool()> tray_shown_;

  // After the page's web process ended: the cover hides the last picture (which no longer moves)
  // until a fresh page has loaded.
  GtkWidget* cover_ = nullptr;
  bool recovering_ = false;
  bool load_failed_ = false;
  guint reload_timer_ = 0;
  ReloadBackoff backoff_;
};

}  // namespace halvora::shell
