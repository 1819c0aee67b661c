#pragma once
// The command line and the run settings derived from it once at start.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace halvora {

inline constexpr std::string_view CLI_DESCRIPTION = "Kestrin — trading discipline daemon (advisory only)";
inline constexpr int DEFAULT_UI_PORT = 4741;
/// Exit status for anything wrong on the command line.
inline constexpr int EXIT_USAGE = 2;
inline constexpr std::string_view WIDGET_NEEDS_DASHBOARD = "the widget needs the dashboard; drop --no-ui";

/// The options exactly as given.
struct CliOptions {
  std::optional<std::filesystem::path> config;
  bool app = false;
  std::optional<std::filesystem::path> replay;
  double speed = 1.0;
  bool loop = false;
  bool mute = false;
  bool no_ui = false;
  int ui_port = DEFAULT_UI_PORT;
  bool widget = false;
  bool verbose = false;
};

/// Parsed options, or the exit status when the program should end right away (help: 0, errors: 2).
struct CliOutcome {
  std::optional<CliOptions> options;
  int exit_code = 0;
};

/// Parses argv; help goes to out, usage and an error line to err.
CliOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

/// What the options mean for this run.
struct RunSettings {
  bool replay = false;           // a fixture was given, else live
  bool app_mode = false;         // --app, or installed and not replaying
  std::optional<int> ui_port;    // the dashboard port; absent with --no-ui or port 0
  bool widget_wanted = false;    // --widget or app mode
};

/// Derives the run settings; `frozen` tells whether this is an installed program.
RunSettings derive_run_settings(const CliOptions& opts, bool frozen);

/// The start-up refusal the run settings call for, if any (widget wanted without a dashboard).
std::optional<std::string> run_settings_problem(const RunSettings& settings);

/// The widget's address: the compact layout of the dashboard page.
std::string widget_url(int port);

}  // namespace halvora
