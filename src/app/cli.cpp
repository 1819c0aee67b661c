/*
 * Turns argv into options, and those into the settings for one run. Parsing yields either a filled
 * option set or just an exit status, with text written to the two streams passed in. The settings
 * are then derived without any I/O, and a separate check reports a combination that cannot start,
 * so the caller has to run it after deriving them.
 */
#include "app/cli.h"

#include <cmath>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace halvora {
namespace {

constexpr std::string_view PROGRAM_NAME = "halvora";

// The usage line spells out every option ("[--replay FIXTURE]"), so an error printed with it shows
// the trader what the program accepts without a second call with --help.
class UsageFormatter final : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string line = "Usage: " + name;
    for (const CLI::Option* opt : app->get_options()) {
      const auto& shorts = opt->get_snames();
      // The short name wins, so "-v,--verbose" shows as [-v]. An option with no short name must
      // have a long one, since front() on an empty list is undefined.
      std::string item = shorts.empty() ? "--" + opt->get_lnames().front() : "-" + shorts.front();
      // Flags have no type name and stay bare, as in [--mute].
      if (!opt->get_type_name().empty()) item += " " + opt->get_type_name();
      line += " [" + item + "]";
    }
    return line + "\n";
  }
};

}  // namespace

CliOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{std::string(CLI_DESCRIPTION), std::string(PROGRAM_NAME)};
  auto formatter = std::make_shared<UsageFormatter>();
  app.formatter(formatter);

  CliOptions o;
  std::string config, replay;
  app.add_option("--config", config, "path to config.yaml")->type_name("CONFIG");
  app.add_flag("--app", o.app, "app mode: floating widget + live connection (the packaged-app default)");
  app.add_option("--replay", replay, "replay a JSON fixture instead of connecting live")->type_name("FIXTURE");
  app.add_option("--speed", o.speed, "replay speed multiplier (default 1.0)")->type_name("SPEED");
  app.add_flag("--loop", o.loop, "repeat the replay forever (demo mode)");
  app.add_flag("--mute", o.mute, "log alerts only — no voice, no notifications");
  app.add_flag("--no-ui", o.no_ui, "disable the web dashboard");
  // A port outside 0..65535 could never be bound; refuse it here rather than fail later.
  app.add_option("--ui-port", o.ui_port, "dashboard port (default 4741)")
      ->type_name("UI_PORT")
      ->check(CLI::Range(0, 65535).description(""));
  app.add_flag("--widget", o.widget, "open the always-on-top floating widget (compact layout)");
  app.add_flag("-v,--verbose", o.verbose, "debug logging");

  auto usage_error = [&](std::string_view message) {
    err << formatter->make_usage(&app, std::string(PROGRAM_NAME));
    err << PROGRAM_NAME << ": error: " << message << "\n";
    return CliOutcome{std::nullopt, EXIT_USAGE};
  };

  try {
    // Help arrives as an exception derived from ParseError, so its handler must come first or
    // --help would exit with 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return CliOutcome{std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  // "nan" and "inf" read as numbers but would turn every replay delay into nonsense.
  if (!std::isfinite(o.speed)) return usage_error("--speed: the speed must be a finite number");

  // The count tells an option that was given from one left out, which stays nullopt.
  if (app.count("--config") > 0) o.config = std::filesystem::path(config);
  if (app.count("--replay") > 0) o.replay = std::filesystem::path(replay);
  return CliOutcome{o, 0};
}

RunSettings derive_run_settings(const CliOptions& opts, bool frozen) {
  RunSettings s;
  s.replay = opts.replay.has_value();
  // An installed program given --replay leaves app mode unless --app is passed too.
  s.app_mode = opts.app || (frozen && !s.replay);
  // Port 0 passes the parser's range check but means no dashboard, like --no-ui.
  if (!opts.no_ui && opts.ui_port != 0) s.ui_port = opts.ui_port;
  s.widget_wanted = opts.widget || s.app_mode;
  return s;
}

std::optional<std::string> run_settings_problem(const RunSettings& settings) {
  // App mode alone can trigger this: an installed live run with --no-ui wants the widget but has
  // no port.
  if (settings.widget_wanted && !settings.ui_port) return std::string(WIDGET_NEEDS_DASHBOARD);
  return std::nullopt;
}

std::string widget_url(int port) { return fmt::format("http://127.0.0.1:{}/?compact", port); }

}  // namespace halvora
