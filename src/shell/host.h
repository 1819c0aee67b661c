#pragma once
// The native window host on Linux: GTK on the main thread, one WebKit web context whose cookies and
// site data live in the data folder's webview/ (persistent across runs), the hand-over of work onto
// the main thread, and the toolkit's own log messages routed into the program's log.

#include <filesystem>
#include <functional>
#include <optional>

#include <webkit2/webkit2.h>

namespace halvora::shell {

/// Opens the display and initialises GTK on the calling thread, which becomes the main thread, under
/// the program's own name (the window class the desktop entry is matched by). False when there is no
/// display to open.
bool open_display();

/// Runs `work` soon on the main thread, from its loop (also when called there). Any thread.
void run_on_main(std::function<void()> work);

/// Sends GLib, GTK and WebKit log messages to the program's log instead of the raw console.
void route_toolkit_logs();

/// The web views' shared home. Main thread only, except clear_web_session.
class WebHost {
 public:
  /// `data_dir` is the program's data folder; without one the web views keep their data in memory.
  explicit WebHost(std::optional<std::filesystem::path> data_dir);
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  WebKitWebContext* context() const { return context_; }
  WebKitWebsiteDataManager* data_manager() const { return data_; }
  const std::optional<std::filesystem::path>& webview_dir() const { return webview_dir_; }

  /// A web view on the shared context with `content` as its user content manager; hardened the same
  /// way for every window (permission requests denied, no developer tools).
  GtkWidget* new_view(WebKitUserContentManager* content) const;

  /// Forgets every web login: clears the live data through the data manager, then removes the
  /// webview folder and opens fresh cookie storage, all on the main thread, and answers `done` there
  /// once: true only when the folder is gone afterwards. The caller never waits. Any thread.
  void clear_web_session(std::function<void(bool)> done);

 private:
  void _open_cookie_storage() const;
  /// Main thread: the stored layer of a sign-out, after the live one answered `live_ok`.
  bool _remove_stored_session(bool live_ok);

  std::optional<std::filesystem::path> webview_dir_;
  WebKitWebsiteDataManager* data_ = nullptr;
  WebKitWebContext* context_ = nullptr;
};

}  // namespace halvora::shell
