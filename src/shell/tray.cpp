#include "shell/tray.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
namespace asio = boost::asio;
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.menubar");
  return logger;
}

constexpr auto OPEN_RULES_LIMIT = std::chrono::seconds(30);

GtkWidget* add_item(GtkWidget* menu, const char* text, GCallback action, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_signal_connect(item, "activate", action, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

void Tray::set_state(std::string state, std::string label) {
  if (auto title = titles_.offer(std::move(state), std::move(label))) {
    run_on_main([this, title = std::move(*title)] { _apply(title); });
  }
}

void Tray::install(GtkWindow* widget, std::filesystem::path config_file, std::function<void()> on_quit) {
  widget_ = widget;
  config_file_ = std::move(config_file);
  on_quit_ = std::move(on_quit);

  AppIndicator* indicator =
      app_indicator_new("halvora", "utilities-system-monitor", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, "Halvora");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  GtkWidget* menu = gtk_menu_new();
  toggle_item_ = add_item(menu, "Hide Halvora", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                            static_cast<Tray*>(self)->_toggle();
                          }),
                          this);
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

  _apply(titles_.install());
  log()->info("menu-bar item installed");
}

void Tray::_apply(const std::string& title) {
  if (!indicator_) return;
  app_indicator_set_label(APP_INDICATOR(indicator_), title.c_str(), "◆  −$00,000");
}

void Tray::_toggle() {
  try {
    if (visible_) {
      gtk_widget_hide(GTK_WIDGET(widget_));
      visible_ = false;
      gtk_menu_item_set_label(GTK_MENU_ITEM(toggle_item_), "Show Halvora");
    } else {
      gtk_widget_show(GTK_WIDGET(widget_));
      gtk_window_present(widget_);
      visible_ = true;
      gtk_menu_item_set_label(GTK_MENU_ITEM(toggle_item_), "Hide Halvora");
    }
  } catch (const std::exception& e) {
    log()->warn("toggle failed: {}", log_text(e.what()));
  }
}

void Tray::_edit_rules() const {
  // The opener may take a while (or hang); it runs on a thread of its own with a time limit.
  Command command = open_file_command(NATIVE_DELIVERY_PLATFORM, config_file_);
  thread_without_signals([command = std::move(command)]() mutable {
    asio::io_context io;
    SpawnRunner runner;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          CommandResult r = co_await runner.run(std::move(command), RunOptions{false, OPEN_RULES_LIMIT});
          if (!r.ok()) log()->warn("open rules failed: {}", log_text(r.describe()));
        },
        [](std::exception_ptr e) {
          if (e) log()->warn("open rules failed: {}", log_text(what_of(e)));
        });
    io.run();
  }).detach();
}

}  // namespace halvora::shell
