#pragma once
// Widget mode: GTK owns the main thread for the whole run; the daemon's event loop runs on a thread
// of its own and reaches the desktop only through the links handed to it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace halvora::shell {

/// What the daemon may call into the desktop, from its own thread.
struct ShellLinks {
  /// The tray item's state and P&L label (kept until the tray exists).
  std::function<void(const std::string& state, const std::string& label)> menubar;
  /// Forgets the broker's saved web login without making the caller wait; answers once, from the
  /// desktop's thread, true only when the stored web data is gone.
  std::function<void(std::function<void(bool cleared)> answer)> clear_web_session;
};

/// How the daemon's run ended.
struct DaemonEnd {
  bool interrupted = false;  // Ctrl+C or SIGTERM stopped it
  int exit_code = 0;         // 1 when it failed
  std::string message;       // what to print on standard error when it failed
};

struct WidgetLaunch {
  std::string url;                                // the dashboard's compact address
  std::filesystem::path config_file;              // opened by the tray's "Edit rules…"
  std::optional<std::filesystem::path> data_dir;  // window.json and webview/ live here
  std::optional<std::filesystem::path> icon_file; // the shipped icon, for a desktop whose icon theme lacks it
};

/// Opens the display on the calling thread, which becomes GTK's main thread; false without one.
bool open_display();

/// One widget per user: call after open_display() and before anything else starts (no daemon, no
/// port, no file written). True when this process is to run the widget. False when one already runs:
/// it has been asked to show and raise its widget, and this process should end with status 0.
bool claim_widget();

/// Shows the widget and the tray item, runs `daemon` on its own thread, and ends the process when
/// the widget closes (status 0), the tray's Quit is chosen (0), the daemon is interrupted (0, after
/// "Kestrin stopped.") or the daemon fails (its message, status 1). Call after open_display().
[[noreturn]] void run_widget(const WidgetLaunch& launch, std::function<DaemonEnd(const ShellLinks&)> daemon);

}  // namespace halvora::shell
