#pragma once
// The program's side of the desktop shell module: finds it beside the program, loads it on demand,
// and forwards open_display() and run_widget() (shell.h) to it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvora::shell {

/// Where the module may be, in the order tried: the program's private library folder of an installed
/// copy (<prefix>/bin/halvora -> <prefix>/lib/halvora/), then beside the program (a build tree). Only
/// places fixed by the program's own location: never the current folder or the environment.
std::vector<std::filesystem::path> shell_module_candidates(const std::filesystem::path& exe);

/// Whether the environment names a display the toolkit could open (DISPLAY or WAYLAND_DISPLAY); without
/// one the module is not worth loading.
bool display_named();

/// Loads the module once (later calls repeat the first answer). Nothing when it is ready; otherwise why
/// it cannot be used, as one line naming the module's file.
std::optional<std::string> load_shell();

}  // namespace halvora::shell
