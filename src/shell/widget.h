#pragma once
// The floating widget: a frameless, always-on-top, resizable window showing the dashboard's compact
// page, dragged by its top bar, collapsible to a slim bar, with its geometry remembered in
// window.json. Its page reaches the host through window.halvoraBridge.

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

  // The bridge's operations.
  void bring_to_front();
  void set_opacity(double alpha);
  void set_collapsed(bool collapse);

 private:
  void _on_bridge_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context);
  gboolean _on_press(GdkEventButton* event);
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
};

}  // namespace halvora::shell
