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
#include "config/config.h"
#include "platform/log.h"
#include "app/update_check.h"

namespace {

// Start-up failures end with their message on one line: no trace, nothing the trader must scroll.
int fail_start(std::string message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  halvora::flush_log();
  std::cerr << message << std::endl;
  return 1;
}

int start(const halvora::CliOptions& opts) {
  using namespace halvora;
  RunSettings settings = derive_run_settings(opts, is_frozen());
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
  // The update notice carries a download address, so where it comes from is never silent either.
  if (auto url = update_url_override(); url && !settings.replay) {
    get_logger("kestrin.version")->warn("{} is set — the update check reads {}", UPDATE_URL_NAME, log_text(*url));
  }
  if (auto problem = run_settings_problem(settings)) return fail_start(*problem);

  if (settings.widget_wanted) {
    if (widget_available()) {
      // The widget window takes the main thread; the daemon's loop moves to a background thread.
      launch_widget(widget_url(*settings.ui_port), config_file);
      return 0;
    }
    get_logger("kestrin.widget")
        ->warn("the floating widget is not available in this build — running in the foreground; "
               "the dashboard is at http://127.0.0.1:{}/",
               *settings.ui_port);
  }

  DaemonRun run{opts.replay, opts.speed, opts.loop, opts.mute, settings.ui_port};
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
