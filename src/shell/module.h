#pragma once
// The seam between the program and its desktop shell module (halvora-shell.so). The module holds
// the GTK and WebKit code and is loaded only when the widget is wanted, so a daemon without a widget
// never maps the toolkit. It exports one C function returning this table; everything else it calls
// of ours (logging, files, the shell's plain rules) resolves against the program itself, so the
// program's loggers and log ring are the only ones.

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/version.h"
#include "shell/shell.h"

namespace halvora::shell {

/// The module's file name, and the name of its one exported function.
inline constexpr std::string_view SHELL_MODULE_FILE = "halvora-shell.so";
inline constexpr const char* SHELL_MODULE_ENTRY = "halvora_shell_module";

/// What the module offers. The version and the sizes of the records that cross the seam let the
/// program refuse a module left from another build instead of calling it with the wrong layout.
struct ShellModule {
  std::string_view version;
  std::size_t launch_size;
  std::size_t links_size;
  std::size_t end_size;
  bool (*open_display)();
  bool (*claim_widget)();
  void (*run_widget)(const WidgetLaunch& launch, std::function<DaemonEnd(const ShellLinks&)> daemon);
};

/// The table as this build lays it out around the three calls.
constexpr ShellModule shell_module_of(bool (*open)(), bool (*claim)(),
                                      void (*run)(const WidgetLaunch&, std::function<DaemonEnd(const ShellLinks&)>)) {
  return ShellModule{HALVORA_VERSION, sizeof(WidgetLaunch), sizeof(ShellLinks), sizeof(DaemonEnd), open, claim, run};
}

/// Whether a module's table was built from the same layout as the program.
constexpr bool same_build(const ShellModule& a, const ShellModule& b) {
  return a.version == b.version && a.launch_size == b.launch_size && a.links_size == b.links_size &&
         a.end_size == b.end_size;
}

}  // namespace halvora::shell

/// The module's entry: its table, valid for the life of the process.
extern "C" __attribute__((visibility("default"))) const halvora::shell::ShellModule* halvora_shell_module();
