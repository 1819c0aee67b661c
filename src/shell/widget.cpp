/*
 * Builds a frameless GTK window around one WebKit view of the dashboard and mediates between the
 * page, the window manager and the geometry file. The constructor wires the signals and starts the
 * first load, show() places the window, and finish_setup() then turns on geometry saving. Page
 * messages are checked against the view's current address before their work is queued with
 * run_on_main, while presses on the view or its cover become window-manager drags. When the web
 * process ends, the cover goes up and timed reloads repeat until a load finishes without failing.
 * Destroying the window nulls the widget pointers, which is what the alive() checks test.
 */
#include "shell/widget.h"

#include <gdk/gdkx.h>

#include "platform/files.h"
#include "platform/log.h"
#include "shell/host.h"
#include "shell/login_window.h"
#include "shell/web_policy.h"

namespace halvora::shell {
namespace fs = std::filesystem;
namespace {

// The function-local static fetches the logger on first use rather than during static
// initialization; later calls reuse it.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.widget");
  return logger;
}

constexpr guint SAVE_DEBOUNCE_MS = 400;
// GdkRGBA channels run from 0 to 1, hence the division by 255. The cover's CSS in _make_cover()
// spells the same colour, so the two change together.
constexpr GdkRGBA BACKGROUND{10 / 255.0, 10 / 255.0, 12 / 255.0, 1.0};  // #0a0a0c

// Builds the answer inside the page's own script context, so the page receives an object and not a
// string of JSON. The reference created here is dropped once the reply has been given the value.
void reply_json(WebKitScriptMessageReply* reply, JSCContext* context, const nlohmann::json& answer) {
  JSCValue* value = jsc_value_new_from_json(context, answer.dump().c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Hit::page and Hit::drag have no edge and give nullopt. _on_press() deals with both before it
// dereferences the result.
std::optional<GdkWindowEdge> edge_of(Hit hit) {
  switch (hit) {
    case Hit::resize_n: return GDK_WINDOW_EDGE_NORTH;
    case Hit::resize_s: return GDK_WINDOW_EDGE_SOUTH;
    case Hit::resize_e: return GDK_WINDOW_EDGE_EAST;
    case Hit::resize_w: return GDK_WINDOW_EDGE_WEST;
    case Hit::resize_ne: return GDK_WINDOW_EDGE_NORTH_EAST;
    case Hit::resize_nw: return GDK_WINDOW_EDGE_NORTH_WEST;
    case Hit::resize_se: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case Hit::resize_sw: return GDK_WINDOW_EDGE_SOUTH_WEST;
    default: return std::nullopt;
  }
}

// Asks GDK afresh on each call, so a monitor unplugged since the last run no longer counts. The
// rectangles share one desktop space: a monitor to the right of a 1920-wide one starts at x =
// 1920.
std::vector<Screen> screens() {
  std::vector<Screen> out;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    out.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
  }
  return out;
}

// Without a pointer device the lookup uses (0, 0), and without a match it takes the first monitor.
// With no monitor at all the result is an empty rectangle at the origin, which first_placement()
// turns into (80, 80).
Screen monitor_under_pointer() {
  GdkDisplay* display = gdk_display_get_default();
  int x = 0, y = 0;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle r{0, 0, 0, 0};
  if (monitor) gdk_monitor_get_geometry(monitor, &r);
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

}  // namespace

// port_ is computed from the member options_, because the parameter has been moved from by then.
// This relies on options_ being declared before port_ in the class.
Widget::Widget(WebHost& host, LoginWindows& logins, WidgetOptions options)
    : host_(host), logins_(logins), options_(std::move(options)), port_(port_of_url(options_.url)) {
  // Read first because the window's default size comes from it; the saved position waits for
  // show(). Without a usable file the window opens at 430x680.
  saved_ = _load_geometry();
  const int width = saved_ ? static_cast<int>(saved_->w) : DEFAULT_W;
  const int height = saved_ ? static_cast<int>(saved_->h) : DEFAULT_H;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The null world name puts the handler in the page's normal script world, where the page's own
  // code can reach it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_CHANNEL.data(), nullptr);
  // At document start, so the bridge is there before the page's own script runs.
  WebKitUserScript* script =
      webkit_user_script_new(widget_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The manager holds its own reference to the script, so the local one can go.
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     // The string is a fresh allocation that must be freed here; a failed
                     // conversion becomes an empty text. Returning TRUE tells WebKit that the
                     // reply is taken care of.
                     char* text = jsc_value_to_string(value);
                     static_cast<Widget*>(self)->_on_bridge_message(text ? text : "", reply,
                                                                    jsc_value_get_context(value));
                     g_free(text);
                     return TRUE;
                   }),
                   this);

  // The message handler and the bridge script are already in the manager when the view is made, so
  // they are there for its first load.
  view_ = host_.new_view(content);
  g_object_unref(content);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &BACKGROUND);

  // The widget stays on the dashboard: any other address is refused, in the view and in new windows.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     // Response decisions are left to WebKit. The two remaining types, navigation
                     // and new window, both carry a navigation policy decision, which is what
                     // makes the cast below valid.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     // A new-window request fails this test even for a dashboard address, so the
                     // page can't open a second window through a link.
                     const bool own = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                                      is_dashboard_uri(uri, static_cast<Widget*>(self)->port_);
                     if (own) {
                       webkit_policy_decision_use(decision);
                     } else {
                       log()->debug("kept the widget on the dashboard (refused {})", log_text(uri ? uri : ""));
                       webkit_policy_decision_ignore(decision);
                     }
                     // TRUE says the decision has been made here, so WebKit's default handler
                     // doesn't decide again.
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags, gpointer) {
                     log()->warn("refused a page with a bad certificate: {}", log_text(uri ? uri : ""));
                     // FALSE lets WebKit go on with its own handling of the failed load.
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                     return static_cast<Widget*>(self)->_on_press(e);
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<Widget*>(self)->_on_page_process_ended(reason);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     static_cast<Widget*>(self)->_on_load_changed(event);
                   }),
                   this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer self) -> gboolean {
                     auto* widget = static_cast<Widget*>(self);
                     // WebKit reports a finished load after a failed one too. This flag is how
                     // _on_load_changed() tells the two apart.
                     widget->load_failed_ = true;
                     // Outside a recovery no cover is up, so WebKit's ordinary error page may
                     // show.
                     if (!widget->recovering_) return FALSE;
                     log()->warn("widget reload failed: {}", log_text(error ? error->message : uri ? uri : ""));
                     return TRUE;  // the cover stays; no error page under it
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, "Halvora");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_default_size(win, width, height);
  // Needs window_ to be set already, since the hints are applied to it.
  _set_min_height(MIN_H);
  GtkWidget* overlay = gtk_overlay_new();
  // The view is the overlay's main child and the cover lies on top of it, so showing or hiding the
  // cover leaves the view and its loading page in place.
  gtk_container_add(GTK_CONTAINER(overlay), view_);
  cover_ = _make_cover();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover_);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) {
                     return static_cast<Widget*>(self)->_on_key(e);
                   }),
                   this);
  // Pending timers hold a raw pointer to this object, so they are removed along with the window.
  // Clearing the three widget pointers makes alive() false, and work still queued for the window
  // then returns early.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* widget = static_cast<Widget*>(self);
                     if (widget->save_timer_) g_source_remove(widget->save_timer_);
                     widget->save_timer_ = 0;
                     if (widget->reload_timer_) g_source_remove(widget->reload_timer_);
                     widget->reload_timer_ = 0;
                     widget->cover_ = nullptr;
                     widget->window_ = nullptr;
                     widget->view_ = nullptr;
                   }),
                   this);
  // Configure events report moves as well as resizes, so both lead to a save. FALSE lets GTK carry
  // on with its own handling.
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Widget*>(self)->_schedule_save();
                     return FALSE;
                   }),
                   this);

  // The load starts once every handler above is connected, so none of its signals is missed.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), options_.url.c_str());
  log()->info("widget open ({}x{}, always on top) — drag the top bar to move it", width, height);
}

void Widget::show() {
  GtkWindow* win = GTK_WINDOW(window_);
  if (saved_) {
    // A corner that no current screen accepts is not used and no move is requested, which leaves
    // the placing to the window manager. The saved size still applies, since the constructor has
    // set it.
    if (position_accepted(saved_->x, saved_->y, screens())) {
      gtk_window_move(win, static_cast<int>(saved_->x), static_cast<int>(saved_->y));
      log()->info("restored window position ({:.0f}, {:.0f})", saved_->x, saved_->y);
    }
  } else {
    // The window has not been shown yet, so the size comes from the default set in the
    // constructor.
    int w = 0, h = 0;
    gtk_window_get_default_size(win, &w, &h);
    const Frame first = first_placement(monitor_under_pointer(), w, h);
    gtk_window_move(win, static_cast<int>(first.x), static_cast<int>(first.y));
  }
  // Shows the window with everything in it except the cover, which is marked to be skipped by
  // show_all.
  gtk_widget_show_all(window_);
}

void Widget::finish_setup(bool server_answered) {
  if (!alive()) return;
  if (server_answered) {
    // A page that loaded before the server was up shows nothing: load it again.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), options_.url.c_str());
  }
  log()->info("native drag installed (top {}pt bar, window-server drag)", DRAG_BAR_HEIGHT);
  // Until here _schedule_save() ignores configure events, so those caused by the opening placement
  // are not written. Saving starts even if the server never answered.
  saving_ = true;
}

// Each path replies exactly once, and the page's promise waits for that reply. The operations
// themselves are queued, so {"ok": true} means the call was accepted, not that its work is done.
void Widget::_on_bridge_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context) {
  // The address is read from the view at the time of the call and not taken from the message, so
  // the page can't vouch for itself.
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
  // The bridge is the dashboard's alone, whatever page managed to load.
  if (uri == nullptr || !is_dashboard_uri(uri, port_)) {
    log()->debug("bridge call refused on {}", log_text(uri ? uri : ""));
    reply_json(reply, context, {{"ok", false}, {"error", "not allowed on this page"}});
    return;
  }
  auto call = parse_bridge_call(text);
  if (!call) {
    reply_json(reply, context, {{"ok", false}, {"error", "unreadable call"}});
    return;
  }
  // Only the first argument is used. A call without arguments passes JSON null on to
  // opacity_alpha() or page_truthy().
  const nlohmann::json arg = call->args.empty() ? nlohmann::json() : call->args[0];
  const std::string& op = call->op;
  if (op == "open_tradovate_login" || op == "silent_reconnect") {
    const bool hidden = op == "silent_reconnect";
    // The lambdas copy what they need, because text, call and arg are gone once this method
    // returns.
    run_on_main([this, hidden] { logins_.open(hidden); });
  } else if (op == "bring_to_front") {
    run_on_main([this] { bring_to_front(); });
  } else if (op == "set_opacity") {
    // The number is checked before anything is queued, so a bad value can still be reported in the
    // reply.
    auto alpha = opacity_alpha(arg);
    if (!alpha) {
      reply_json(reply, context, {{"ok", false}, {"error", "opacity must be a number"}});
      return;
    }
    run_on_main([this, a = *alpha] { set_opacity(a); });
  } else if (op == "set_collapsed") {
    run_on_main([this, collapse = page_truthy(arg)] { set_collapsed(collapse); });
  } else if (op == "hide_widget") {
    run_on_main([this] { hide_widget(); });
  } else {
    reply_json(reply, context, {{"ok", false}, {"error", "unknown operation"}});
    return;
  }
  reply_json(reply, context, {{"ok", true}});
}

void Widget::bring_to_front() {
  if (!alive()) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  guint32 stamp = GDK_CURRENT_TIME;
  // Window managers may refuse to give focus to a request without a real timestamp, so on X11 the
  // server is asked for the current one. Before the window is realized there is no GdkWindow, and
  // GDK_CURRENT_TIME stays.
  if (gdk && GDK_IS_X11_WINDOW(gdk)) stamp = gdk_x11_get_server_time(gdk);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_present_with_time(GTK_WINDOW(window_), stamp);
  if (gdk) gdk_window_raise(gdk);
}

void Widget::set_opacity(double alpha) {
  if (alive()) gtk_widget_set_opacity(window_, alpha);
}

void Widget::set_collapsed(bool collapse) {
  if (!alive()) return;
  // CollapseState decides whether there is anything to do and yields the new size. From 430x680,
  // collapsing gives 430x54 and expanding later gives 430x680 again; a repeated request gives
  // nothing.
  auto target = collapse_.request(collapse, _frame());
  if (!target) return;
  // The minimum changes first: the bar is far below the expanded minimum.
  _set_min_height(collapse ? COLLAPSED_H : MIN_H);
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(target->w), static_cast<int>(target->h));
}

void Widget::hide_widget() {
  if (!alive()) return;
  // An unset check counts as no tray, so the window is minimized.
  if (tray_shown_ && tray_shown_()) {
    gtk_widget_hide(window_);
    log()->info("widget hidden — show it again from the menu-bar item");
  } else {
    // Without a tray a hidden window could not be found again: the task bar keeps it instead.
    gtk_window_iconify(GTK_WINDOW(window_));
    log()->info("widget minimized (no menu-bar item to hide it in)");
  }
}

void Widget::present() {
  if (!alive()) return;
  // Undoes either outcome of hide_widget(): show for a hidden window, deiconify for a minimized
  // one.
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  bring_to_front();
}

gboolean Widget::_on_key(GdkEventKey* event) {
  // The mask drops lock keys such as Caps Lock, so they don't spoil the match, while Ctrl+Shift+Q
  // still differs from Ctrl+Q. Caps Lock does change the key value, which is why both q and Q are
  // accepted.
  const guint mods = event->state & static_cast<guint>(gtk_accelerator_get_default_mod_mask());
  const bool ctrl_q = mods == static_cast<guint>(GDK_CONTROL_MASK) &&
                      (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q);
  // FALSE passes the key on, so the page still gets its typing, and also Ctrl+Q as long as no quit
  // action is set.
  if (!ctrl_q || !quit_) return FALSE;
  log()->info("Ctrl+Q in the widget — quitting");
  quit_();
  return TRUE;
}

void Widget::_on_page_process_ended(WebKitWebProcessTerminationReason reason) {
  if (!alive()) return;  // the window is going: nothing to bring back
  const char* why = "crashed";
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = "exceeded its memory limit";
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = "was ended by the program";
  // The back-off counts this end and returns the wait: zero for a first end, longer for ends that
  // follow each other quickly.
  const auto wait = backoff_.on_end(ReloadBackoff::Clock::now());
  if (wait.count() == 0) {
    log()->warn("page process {} — reloading the dashboard page", why);
  } else {
    // Adding 999 before dividing rounds up to whole seconds, so a wait of 1500 ms would be logged
    // as 2 s.
    log()->warn("page process {} again within a minute — reloading the dashboard page in {} s", why,
                (wait.count() + 999) / 1000);
  }
  // Until a fresh page is up, the cover says the widget is not connected rather than showing the last
  // figures, which no longer move.
  recovering_ = true;
  gtk_widget_show(cover_);
  _reload_after_end(wait);
}

void Widget::_reload_after_end(std::chrono::milliseconds wait) {
  // At most one reload is pending: a new request replaces the old timer. Even a wait of zero goes
  // through the main loop, so the load doesn't start inside the signal handler that asked for it.
  if (reload_timer_) g_source_remove(reload_timer_);
  reload_timer_ = g_timeout_add(static_cast<guint>(wait.count()), +[](gpointer self) -> gboolean {
    auto* widget = static_cast<Widget*>(self);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; a later
    // g_source_remove() on it would name a source that no longer exists.
    widget->reload_timer_ = 0;
    if (widget->alive()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget->view_), widget->options_.url.c_str());
    return G_SOURCE_REMOVE;
  }, this);
}

void Widget::_on_load_changed(WebKitLoadEvent event) {
  // Each load starts with a clear flag, so an earlier failure isn't held against it.
  if (event == WEBKIT_LOAD_STARTED) load_failed_ = false;
  // Ordinary loads stop here; the rest is only for a page being brought back after its process
  // ended.
  if (event != WEBKIT_LOAD_FINISHED || !recovering_ || !alive()) return;
  if (load_failed_) {
    // The dashboard did not answer the reload: try again, no faster than after another end.
    _reload_after_end(backoff_.on_end(ReloadBackoff::Clock::now()));
    return;
  }
  recovering_ = false;
  gtk_widget_hide(cover_);
  // A fresh page starts expanded: the window follows, or the bar would hold the whole layout.
  if (collapse_.collapsed()) set_collapsed(false);
  log()->info("dashboard page back after its page process ended");
}

// An event box is used because a label has no window of its own to receive presses. The box is
// returned without a parent, and the overlay in the constructor takes ownership.
GtkWidget* Widget::_make_cover() {
  // The rail's look in the toolkit's own widgets: the grey dot is the page's "not connected".
  GtkWidget* box = gtk_event_box_new();
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "* { background-color: #0a0a0c; }", -1, nullptr);
  // The provider is attached to this box's style context alone, so the * selector does not
  // recolour the rest of the window.
  gtk_style_context_add_provider(gtk_widget_get_style_context(box), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label),
                       "<span font_family=\"monospace\" size=\"small\"><span foreground=\"#7e7e88\">●</span>"
                       "  <span foreground=\"#a1a1aa\">not connected — restarting the page…</span></span>");
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_widget_set_valign(label, GTK_ALIGN_START);
  gtk_widget_set_margin_start(label, 14);
  gtk_widget_set_margin_top(label, 15);
  gtk_container_add(GTK_CONTAINER(box), label);
  // The cover takes the presses while it is up: the top bar still drags and the edges still resize.
  g_signal_connect(box, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                     return static_cast<Widget*>(self)->_on_press(e);
                   }),
                   this);
  // Shown now because show_all will skip the box and everything in it. Later a plain
  // gtk_widget_show() on the box is enough to bring up both.
  gtk_widget_show(label);
  gtk_widget_set_no_show_all(box, TRUE);  // up only while the page is being brought back
  return box;
}

// The minimum width stays at 300 in both states; only the height differs, 420 expanded and 54
// collapsed.
void Widget::_set_min_height(int h) {
  GdkGeometry hints{};
  hints.min_width = MIN_W;
  hints.min_height = h;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

gboolean Widget::_on_press(GdkEventButton* event) {
  // GTK sends a double click as extra events of another type; only plain presses of the primary
  // button may start a drag.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  // The view and the cover both fill the undecorated window, so the event's coordinates can be
  // compared with the window's size.
  const Hit hit = hit_test(event->x, event->y, w, h, collapse_.collapsed());
  if (hit == Hit::page) return FALSE;
  // The window manager takes over the drag and works in screen coordinates, not in those of the
  // view.
  const int root_x = static_cast<int>(event->x_root), root_y = static_cast<int>(event->y_root);
  if (hit == Hit::drag) {
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(event->button), root_x, root_y, event->time);
  } else {
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), *edge_of(hit), static_cast<int>(event->button), root_x, root_y,
                                 event->time);
  }
  // TRUE keeps the press from the page, which would otherwise react to the start of a drag.
  return TRUE;
}

Frame Widget::_frame() const {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {double(x), double(y), double(w), double(h)};
}

void Widget::_schedule_save() {
  // This check also guarantees that data_dir is set when _save_geometry() dereferences it.
  if (!saving_ || !options_.data_dir) return;
  // A drag sends a stream of events: one write once it settles.
  if (save_timer_) g_source_remove(save_timer_);
  // Each event restarts the 400 ms: events at 0, 100 and 200 ms lead to a single write at about
  // 600 ms.
  save_timer_ = g_timeout_add(SAVE_DEBOUNCE_MS, +[](gpointer self) -> gboolean {
    auto* widget = static_cast<Widget*>(self);
    widget->save_timer_ = 0;
    widget->_save_geometry();
    return G_SOURCE_REMOVE;
  }, this);
}

void Widget::_save_geometry() {
  if (!alive()) return;
  const Frame frame = _frame();
  // The state is judged when the timer fires, so a window collapsed in the meantime leaves the
  // last expanded frame in the file.
  if (!geometry_worth_saving(frame, collapse_.collapsed())) return;
  try {
    fs::create_directories(*options_.data_dir);
    write_file_atomic(*options_.data_dir / GEOMETRY_FILE, format_geometry(frame));
  } catch (const std::exception& e) {
    // A failed write doesn't disturb the widget; the next move or resize tries again.
    log()->debug("could not save window geometry: {}", log_text(e.what()));
  }
}

std::optional<Frame> Widget::_load_geometry() const {
  if (!options_.data_dir) return std::nullopt;
  const fs::path file = *options_.data_dir / GEOMETRY_FILE;
  std::error_code ec;
  // A missing file is normal on a first run and passes without a warning. The error_code form
  // keeps a failed lookup from throwing out of the constructor.
  if (!fs::exists(file, ec)) return std::nullopt;
  try {
    // Unreadable and invalid files both end up in the handler below, and the widget then opens as
    // if nothing had been saved.
    return parse_geometry(read_file(file));
  } catch (const std::exception& e) {
    // Said once at start, where the trader sees why the widget came back at the default place.
    log()->warn("could not read saved window geometry: {}", log_text(e.what()));
    return std::nullopt;
  }
}

}  // namespace halvora::shell
