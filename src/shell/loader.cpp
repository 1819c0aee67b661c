#include "shell/loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "shell/module.h"
#include "shell/shell.h"

namespace halvora::shell {
namespace {

namespace fs = std::filesystem;

// The module's folder relative to the program's, as the install rules lay them out.
constexpr std::string_view MODULE_DIR_FROM_BIN = HALVORA_SHELL_MODULE_DIR_FROM_BIN;

struct Loaded {
  const ShellModule* module = nullptr;
  std::optional<std::string> problem;
};

std::string last_dl_error(const fs::path& file) {
  const char* raw = ::dlerror();
  std::string text = raw ? raw : "unknown error";
  // The loader starts its message with the file's name, which ours already gives.
  const std::string prefix = file.string() + ": ";
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  return text;
}

Loaded load() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {nullptr, fmt::format("the floating widget's desktop module cannot be found: /proc/self/exe "
                                       "is unreadable ({})", ec.message())};
  const auto candidates = shell_module_candidates(exe);
  fs::path file = candidates.front();
  for (const auto& candidate : candidates) {
    if (fs::exists(candidate, ec)) {
      file = candidate;
      break;
    }
  }
  // Never closed: the widget's code runs until the process ends.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    return {nullptr, fmt::format("the floating widget's desktop module {} could not be loaded: {}", file.string(),
                                 last_dl_error(file))};
  }
  using Entry = const ShellModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, SHELL_MODULE_ENTRY));
  if (!entry) {
    return {nullptr, fmt::format("{} is not Halvora's desktop module: {}", file.string(), last_dl_error(file))};
  }
  const ShellModule* module = entry();
  const ShellModule expected = shell_module_of(nullptr, nullptr, nullptr);
  if (!module || !same_build(*module, expected)) {
    return {nullptr, fmt::format("{} belongs to another build of Halvora ({}; this program is {}); reinstall it",
                                 file.string(), module ? module->version : "unknown", expected.version)};
  }
  return {module, std::nullopt};
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

std::vector<fs::path> shell_module_candidates(const fs::path& exe) {
  const fs::path bin = exe.parent_path();
  return {(bin / MODULE_DIR_FROM_BIN / SHELL_MODULE_FILE).lexically_normal(), bin / SHELL_MODULE_FILE};
}

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::optional<std::string> load_shell() { return loaded().problem; }

bool open_display() {
  const auto& shell = loaded();
  return shell.module && shell.module->open_display();
}

bool claim_widget() {
  const auto& shell = loaded();
  // Without the module there is no widget to claim; the caller found that out already.
  return !shell.module || shell.module->claim_widget();
}

void run_widget(const WidgetLaunch& launch, std::function<DaemonEnd(const ShellLinks&)> daemon) {
  const auto& shell = loaded();
  if (!shell.module) std::abort();  // callers load the module first; open_display() was false without it
  shell.module->run_widget(launch, std::move(daemon));
  std::abort();  // the module's run ends the process itself
}

}  // namespace halvora::shell
