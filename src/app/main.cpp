// The halvora program: one command line turned into a running daemon.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "app/cli.h"
#include "app/daemon.h"
#include "app/paths.h"
#include "app/pipeline.h"
#include "app/update_check.h"
#include "config/config.h"
#include "dashboard/server.h"
#include "platform/log.h"
#include "shell/loader.h"
#include "shell/shell.h"

namespace {

// Start-up failures end with their message on one line: no trace, nothing the trader must scroll.
int fail_start(std::string message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  halvora::flush_log();
  std::cerr << message << std::endl;
  return 1;
}

constexpr std::string_view WIDGET_NEEDS_DISPLAY =
    "the floating widget needs a graphical desktop, and no display could be opened (is DISPLAY or "
    "WAYLAND_DISPLAY set?)";

// The data folder for the widget's geometry and web data; without one they are not kept.
std::optional<std::filesystem::path> widget_data_dir() {
  try {
    return halvora::data_dir();
  } catch (const std::exception& e) {
    halvora::get_logger("kestrin.widget")->warn("no data folder for the widget ({})", e.what());
    return std::nullopt;
  }
}

// Widget mode: the desktop takes the main thread, the daemon runs beside it; never returns.
[[noreturn]] void run_in_widget(halvora::Config& cfg, halvora::DaemonRun run, const std::filesystem::path& config_file,
                                int port) {
  using namespace halvora;
  shell::WidgetLaunch launch{widget_url(port), config_file, widget_data_dir(), resource_dir() / "halvora.svg"};
  shell::run_widget(launch, [&cfg, run](const shell::ShellLinks& links) mutable {
    run.on_dashboard = [links](UIServer& ui) {
      ui.menubar = links.menubar;
      ui.control.clear_web_session = links.clear_web_session;
    };
    shell::DaemonEnd end;
    try {
      end.interrupted = run_daemon(cfg, run);
    } catch (const StartFailure& e) {
      end = {false, 1, e.what()};
    } catch (const std::exception& e) {
      std::string message = e.what();
      std::replace(message.begin(), message.end(), '\n', ' ');
      end = {false, 1, message};
    }
    return end;
  });
}

int start(const halvora::CliOptions& opts) {
  using namespace halvora;
  RunSettings settings = derive_run_settings(opts, is_frozen());
  // The desktop module is loaded only here, and only when a display is named: a daemon without the
  // widget never maps the toolkit. One widget per user: a second launch hands over to the running
  // one before it reads or writes a file, binds a port or starts a daemon.
  std::optional<std::string> unavailable;
  if (settings.widget_wanted && !run_settings_problem(settings)) {
    if (!shell::display_named()) {
      unavailable = std::string(WIDGET_NEEDS_DISPLAY);
    } else if (auto problem = shell::load_shell()) {
      unavailable = std::move(problem);
    } else if (!shell::open_display()) {
      unavailable = std::string(WIDGET_NEEDS_DISPLAY);
    } else if (!shell::claim_widget()) {
      flush_log();
      return 0;
    }
  }
  // config_path() seeds or upgrades the data folder's file, so it is only consulted without --config.
  std::filesystem::path config_file = opts.config ? *opts.config : config_path();
  Config cfg = load_config(config_file, /*need_creds=*/!settings.replay);

  if (!settings.replay && cfg.environment != "demo") {
    get_logger("kestrin.live")->warn("environment is '{}' — you are on the LIVE API host", cfg.environment);
  }
  // The broker token goes wherever this points, so a set override is never silent.
  if (auto host = broker_host_override(); host && !settings.replay) {
    get_logger("kestrin.live")->warn("{} is set — broker requests go to {}", BROKER_HOST_NAME, *host);
  }
  // The AI key goes wherever this points.
  if (auto host = ai_host_override()) {
    get_logger("kestrin.ai")->warn("{} is set — AI coach requests go to {}", AI_HOST_NAME, log_text(*host));
  }
  // The update notice carries a download address, so where it comes from is never silent either.
  if (auto url = update_url_override(); url && !settings.replay) {
    get_logger("kestrin.version")->warn("{} is set — the update check reads {}", UPDATE_URL_NAME, log_text(*url));
  }
  if (auto problem = run_settings_problem(settings)) return fail_start(*problem);

  DaemonRun run{opts.replay, opts.speed, opts.loop, opts.mute, settings.ui_port, {}};
  if (settings.widget_wanted) {
    if (!unavailable) run_in_widget(cfg, run, config_file, *settings.ui_port);
    // Asked for by name, the widget is a promise; wanted only because this copy is installed (a user
    // service, a session over SSH), the dashboard alone still does the job.
    if (opts.widget || opts.app) return fail_start(*unavailable);
    if (*unavailable == WIDGET_NEEDS_DISPLAY) {
      get_logger("kestrin.widget")
          ->warn("no display for the floating widget — running in the foreground; the dashboard is at "
                 "http://127.0.0.1:{}/",
                 *settings.ui_port);
    } else {
      get_logger("kestrin.widget")
          ->warn("{} — running in the foreground; the dashboard is at http://127.0.0.1:{}/", log_text(*unavailable),
                 *settings.ui_port);
    }
  }

  const bool interrupted = run_daemon(cfg, run);
  flush_log();
  if (interrupted) std::cerr << "\nKestrin stopped." << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = halvora::parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_code;

  halvora::setup_logging(parsed.options->verbose);
  halvora::install_log_ring();
  try {
    return start(*parsed.options);
  } catch (const halvora::StartFailure& e) {
    // Worded line by line for the trader already.
    halvora::flush_log();
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    return fail_start(e.what());
  }
}
