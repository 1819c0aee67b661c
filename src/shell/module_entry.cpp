// The desktop shell module's one exported symbol. Everything else in the module is hidden, so its
// calls to its own functions never bind to the program's loader of the same names.

#include "shell/module.h"

extern "C" const halvora::shell::ShellModule* halvora_shell_module() {
  static constexpr auto TABLE = halvora::shell::shell_module_of(
      &halvora::shell::open_display, &halvora::shell::claim_widget, &halvora::shell::run_widget);
  return &TABLE;
}
