/*
 * Switches start-at-login on and off by writing or removing one file: a desktop entry for
 * XdgAutostart, a property list for LaunchAgent. native_start_at_login() picks the class for the
 * platform and gives it the folder and the command line. enable() has the text built by the free
 * functions, which escape the arguments for their format, and writes it atomically. Nothing is
 * cached, so is_enabled() looks at the disk on each call, and failures inside enable() and
 * disable() are logged and answered with false.
 */
#include "platform/autostart.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "platform/files.h"
#include "platform/log.h"

namespace halvora {
namespace fs = std::filesystem;
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.autostart");
  return logger;
}

// Characters that make an Exec argument need quotes.
constexpr std::string_view EXEC_RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// Keeps unset apart from empty. The view points into the environment's own storage, so it holds
// only while the variable is left unchanged.
[[maybe_unused]] std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Returns a view into text, so the caller's string must outlive it. Dropping \r lets files with
// CRLF line ends compare equal; blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

// Works in two passes, and the second must see the backslashes the first one added. For $5 100%
// the first gives "\$5 100%" with its quotes, and the second "\\$5 100%%".
std::string desktop_exec_arg(std::string_view arg) {
  std::string quoted;
  // Without quotes an empty argument would vanish from the Exec line.
  if (arg.empty() || arg.find_first_of(EXEC_RESERVED) != std::string_view::npos) {
    quoted += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = arg;
  }
  // The value's own escapes come on top of the quoting, and % is the field-code sign.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry(const std::vector<std::string>& program, DesktopEntryUse use) {
  std::string exec;
  for (const std::string& arg : program) {
    // An empty argument still yields a pair of quotes, so exec is empty only before the first one.
    if (!exec.empty()) exec += ' ';
    exec += desktop_exec_arg(arg);
  }
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Halvora\n"
      "GenericName=Trading discipline coach\n"
      "Comment=Discipline coach for futures day-traders\n"
      "Icon=" + std::string(DESKTOP_ICON_NAME) + "\n"
      "Exec=" + exec + "\n"
      "Terminal=false\n";
  if (use == DesktopEntryUse::menu) {
    // Finance alone is not a main category: menus would file the entry under "Other".
    entry += "Categories=Office;Finance;\n"
             "Keywords=trading;futures;discipline;prop firm;Tradovate;\n";
  } else {
    entry += "X-GNOME-Autostart-enabled=true\n";
  }
  return entry;
}

std::string autostart_desktop_entry(const std::vector<std::string>& program) {
  return desktop_entry(program, DesktopEntryUse::autostart);
}

std::optional<fs::path> xdg_autostart_folder(std::optional<std::string_view> xdg_config_home,
                                             std::optional<std::string_view> home) {
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (xdg_config_home && !xdg_config_home->empty() && fs::path(*xdg_config_home).is_absolute()) {
    return fs::path(*xdg_config_home) / "autostart";
  }
  // Also reached when XDG_CONFIG_HOME is set but unusable: "cfg" with a home of /home/u gives
  // /home/u/.config/autostart.
  if (home && !home->empty() && fs::path(*home).is_absolute()) return fs::path(*home) / ".config" / "autostart";
  return std::nullopt;
}

XdgAutostart::XdgAutostart(fs::path folder, std::vector<std::string> program)
    : file_(std::move(folder) / XDG_AUTOSTART_FILE), program_(std::move(program)) {}

bool XdgAutostart::is_enabled() const {
  std::error_code ec;
  if (!fs::is_regular_file(file_, ec)) return false;
  std::ifstream in(file_);
  if (!in) return false;
  // A desktop's own start-up settings switch an entry off inside the file rather than removing it.
  bool in_main_group = false;
  for (std::string line; std::getline(in, line);) {
    const std::string_view text = trimmed(line);
    if (text.starts_with('[')) {
      // Any other header ends the main group, so the same keys in a later group are not counted.
      in_main_group = text == "[Desktop Entry]";
      continue;
    }
    const auto eq = text.find('=');
    if (!in_main_group || eq == std::string_view::npos) continue;
    const std::string_view key = trimmed(text.substr(0, eq));
    const std::string_view value = trimmed(text.substr(eq + 1));
    if ((key == "X-GNOME-Autostart-enabled" && value == "false") || (key == "Hidden" && value == "true")) return false;
  }
  // Neither key is required: an entry without them counts as on.
  return true;
}

// Replaces the whole file, so a switch-off the desktop left in it is gone afterwards.
bool XdgAutostart::enable() {
  try {
    fs::create_directories(file_.parent_path());
    write_file_atomic(file_, autostart_desktop_entry(program_));
    log()->info("start-at-login enabled ({})", log_text(file_.string()));
    return true;
  } catch (const std::exception& e) {
    log()->warn("could not enable start-at-login: {}", log_text(e.what()));
    return false;
  }
}

bool XdgAutostart::disable() {
  try {
    std::error_code ec;
    fs::remove(file_, ec);
    // A file that is already missing counts as success; a real failure is thrown to reach the
    // shared handler below.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw std::system_error(ec, "cannot remove '" + file_.string() + "'");
    }
    log()->info("start-at-login disabled");
    return true;
  } catch (const std::exception& e) {
    log()->warn("could not disable start-at-login: {}", log_text(e.what()));
    return false;
  }
}

// Makes one pass over the input, so the & of an inserted entity is not escaped again: a<b becomes
// a&lt;b.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string launch_agent_plist(const std::vector<std::string>& program) {
  std::string args;
  // Each argument gets an element of its own, so spaces need no quoting here, only XML escaping.
  for (const std::string& arg : program) args += "\t\t<string>" + xml_escape(arg) + "</string>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<false/>\n"
         "\t<key>Label</key>\n"
         "\t<string>" + xml_escape(LAUNCH_AGENT_LABEL) + "</string>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n" + args + "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "</dict>\n"
         "</plist>\n";
}

// folder_ is declared before file_, so it is already set when file_ is built from it.
LaunchAgent::LaunchAgent(fs::path folder, std::vector<std::string> program)
    : folder_(std::move(folder)),
      file_(folder_ / (std::string(LAUNCH_AGENT_LABEL) + ".plist")),
      program_(std::move(program)) {}

// Only the file's presence counts; its contents are not read.
bool LaunchAgent::is_enabled() const {
  std::error_code ec;
  return fs::is_regular_file(file_, ec);
}

// Throws on a file it cannot remove, which stops enable() and disable() before they touch the
// current file. A missing one is passed over.
void LaunchAgent::_sweep() const {
  for (std::string_view label : OLD_LAUNCH_AGENT_LABELS) {
    const fs::path old = folder_ / (std::string(label) + ".plist");
    std::error_code ec;
    fs::remove(old, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw std::system_error(ec, "cannot remove '" + old.string() + "'");
    }
  }
}

bool LaunchAgent::enable() {
  try {
    // Comes first so that an old agent is not left to start the program beside the new one.
    _sweep();
    fs::create_directories(folder_);
    write_file_atomic(file_, launch_agent_plist(program_));
    log()->info("start-at-login enabled ({})", log_text(file_.string()));
    return true;
  } catch (const std::exception& e) {
    log()->warn("could not enable start-at-login: {}", log_text(e.what()));
    return false;
  }
}

bool LaunchAgent::disable() {
  try {
    // An old agent left behind would still start the program at login, so failing to remove it
    // makes the whole call fail.
    _sweep();
    std::error_code ec;
    fs::remove(file_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw std::system_error(ec, "cannot remove '" + file_.string() + "'");
    }
    log()->info("start-at-login disabled");
    return true;
  } catch (const std::exception& e) {
    log()->warn("could not disable start-at-login: {}", log_text(e.what()));
    return false;
  }
}

std::vector<std::string> launch_agent_program(const fs::path& exe, bool packaged) {
  if (packaged) return {exe.string()};
  return {exe.string(), "--widget"};
}

std::unique_ptr<StartAtLogin> native_start_at_login([[maybe_unused]] bool packaged) {
#ifdef __APPLE__
  auto home = env("HOME");
  if (!home || home->empty()) return nullptr;
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  // Non-zero means the path does not fit the buffer; no switch is offered then.
  if (_NSGetExecutablePath(buffer, &size) != 0) return nullptr;
  return std::make_unique<LaunchAgent>(fs::path(*home) / "Library" / "LaunchAgents",
                                       launch_agent_program(fs::weakly_canonical(buffer), packaged));
#else
  auto folder = xdg_autostart_folder(env("XDG_CONFIG_HOME"), env("HOME"));
  if (!folder) return nullptr;
  std::error_code ec;
  // The link names the running binary itself, whatever the working directory or argv[0].
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  return std::make_unique<XdgAutostart>(*folder, std::vector<std::string>{self.string(), "--widget"});
#endif
}

}  // namespace halvora
