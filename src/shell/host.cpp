#include "shell/host.h"

#include <memory>
#include <system_error>

#include <gtk/gtk.h>

#include "platform/log.h"

namespace halvora::shell {
namespace fs = std::filesystem;
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.widget");
  return logger;
}

// How long the live layer of a sign-out may take before the stored layer goes on without it.
constexpr guint LIVE_CLEAR_LIMIT_S = 10;

gboolean run_work(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (const std::exception& e) {
    log()->warn("desktop task failed: {}", log_text(e.what()));
  }
  return G_SOURCE_REMOVE;
}

void drop_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

GLogWriterOutput write_toolkit_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  const char* message = nullptr;
  const char* domain = nullptr;
  for (gsize i = 0; i < n_fields; ++i) {
    if (g_strcmp0(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
  }
  if (message == nullptr) return G_LOG_WRITER_HANDLED;
  const std::string text = log_text(domain ? std::string(domain) + ": " + message : std::string(message));
  // The toolkit's chatter is for developers; only its warnings and errors reach the trader's console.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    log()->error("{}", text);
  } else if (level & G_LOG_LEVEL_WARNING) {
    log()->warn("{}", text);
  } else {
    log()->debug("{}", text);
  }
  return G_LOG_WRITER_HANDLED;
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  log()->debug("denied a page's permission request");
  return TRUE;
}

}  // namespace

bool open_display() {
  // The window class and the Wayland application id come from this name, whatever the binary is
  // called: the desktop entry (halvora.desktop) is matched by it, so task switchers group the widget
  // under the product's name and icon.
  g_set_prgname("halvora");
  route_toolkit_logs();
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

void run_on_main(std::function<void()> work) {
  // Always through the loop: g_main_context_invoke would run the work right on the calling thread
  // whenever the main thread happens not to hold the context (before the loop starts, between turns).
  g_idle_add_full(G_PRIORITY_DEFAULT, run_work, new std::function<void()>(std::move(work)), drop_work);
}

void route_toolkit_logs() { g_log_set_writer_func(write_toolkit_log, nullptr, nullptr); }

WebHost::WebHost(std::optional<fs::path> data_dir) {
  if (data_dir) {
    try {
      const fs::path dir = *data_dir / "webview";
      fs::create_directories(dir);
      // Cookies here are a broker login: nobody else on the machine may read them.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      webview_dir_ = dir;
    } catch (const std::exception& e) {
      log()->warn("no folder for the web views' data ({}); logins last only this run", log_text(e.what()));
    }
  }
  if (webview_dir_) {
    const std::string data = (*webview_dir_ / "data").string(), cache = (*webview_dir_ / "cache").string();
    data_ = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                     data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  } else {
    data_ = webkit_website_data_manager_new_ephemeral();
  }
  // Certificate errors end the load; they are never waved through.
  webkit_website_data_manager_set_tls_errors_policy(data_, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  context_ = webkit_web_context_new_with_website_data_manager(data_);
  _open_cookie_storage();
}

WebHost::~WebHost() {
  if (context_) g_object_unref(context_);
  if (data_) g_object_unref(data_);
}

void WebHost::_open_cookie_storage() const {
  if (!webview_dir_) return;
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data_);
  const std::string file = (*webview_dir_ / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(cookies, file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
}

GtkWidget* WebHost::new_view(WebKitUserContentManager* content) const {
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A small page with one pulsing dot: painting it without the GL compositor costs a third of the CPU
  // (measured under a software GL), and the windows never need 3D.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
  return view;
}

void WebHost::clear_web_session(std::function<void(bool)> done) {
  // Everything happens on the main thread, in steps driven by the web engine's answer: the daemon's
  // loop that asked goes on serving meanwhile.
  run_on_main([this, done = std::move(done)]() mutable {
    struct Clearing {
      WebHost* host;
      std::function<void(bool)> done;
      bool answered = false;  // the live layer answered, or the wait for it gave up
      guint timer = 0;
      void finish(bool live_ok) {
        if (answered) return;
        answered = true;
        done(host->_remove_stored_session(live_ok));
      }
    };
    auto* clearing = new Clearing{this, std::move(done)};
    clearing->timer = g_timeout_add_seconds(LIVE_CLEAR_LIMIT_S, +[](gpointer data) -> gboolean {
      auto* c = static_cast<Clearing*>(data);
      c->timer = 0;
      log()->warn("could not clear live web session: no answer from the web engine");
      c->finish(false);
      // The engine's answer may still come; the state is freed then.
      return G_SOURCE_REMOVE;
    }, clearing);
    // The live layer first, through the very manager whose files are about to go, so that nothing the
    // network process still holds is written back afterwards.
    webkit_website_data_manager_clear(
        data_, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Clearing> c(static_cast<Clearing*>(data));
          if (c->timer) g_source_remove(c->timer);
          GError* error = nullptr;
          const bool ok =
              webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error) != FALSE;
          if (ok) {
            log()->info("cleared live web session (cookies/local storage)");
          } else {
            log()->warn("could not clear live web session: {}", log_text(error ? error->message : "unknown"));
            g_clear_error(&error);
          }
          c->finish(ok);
        },
        clearing);
  });
}

bool WebHost::_remove_stored_session(bool live_ok) {
  // Without a folder the live layer was all there was.
  if (!webview_dir_) return live_ok;
  std::error_code ec;
  fs::remove_all(*webview_dir_, ec);
  const bool gone = !fs::exists(*webview_dir_, ec) && !ec;
  if (gone) {
    log()->info("removed persisted web session at {}", log_text(webview_dir_->string()));
  } else {
    log()->warn("could not remove persisted web session: {}", log_text(ec ? ec.message() : "still there"));
  }
  // A login made later in this run must land in a real file again.
  std::error_code mk;
  fs::create_directories(*webview_dir_, mk);
  fs::permissions(*webview_dir_, fs::perms::owner_all, fs::perm_options::replace, mk);
  _open_cookie_storage();
  return gone;
}

}  // namespace halvora::shell
