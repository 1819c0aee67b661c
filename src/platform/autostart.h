#pragma once
// Start at login. The setting is nothing but one file the desktop reads at the next login: switching
// it writes or removes that file and never starts or stops a process.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

/// The switch the dashboard's start-at-login toggle drives. Failures are logged by the
/// implementation ("could not enable start-at-login: ...") and answered with false.
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  /// Whether the program starts at the next login.
  virtual bool is_enabled() const = 0;
  /// Switches it on; true on success.
  virtual bool enable() = 0;
  /// Switches it off; true on success (also when it was off).
  virtual bool disable() = 0;
};

/// The desktop entry's file name in the XDG autostart folder.
inline constexpr std::string_view XDG_AUTOSTART_FILE = "halvora.desktop";

/// The freedesktop form: a desktop entry in $XDG_CONFIG_HOME/autostart (~/.config/autostart when
/// unset or not absolute), written whole and atomically.
class XdgAutostart final : public StartAtLogin {
 public:
  /// `folder` is the autostart folder; `program` the command line that starts this very install.
  XdgAutostart(std::filesystem::path folder, std::vector<std::string> program);

  /// The entry exists and the desktop has not switched it off ("X-GNOME-Autostart-enabled=false",
  /// or "Hidden=true", in the same file).
  bool is_enabled() const override;
  bool enable() override;
  bool disable() override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::vector<std::string> program_;
};

/// The autostart folder for the environment given (XDG_CONFIG_HOME and HOME values, possibly unset);
/// nothing when neither leads to an absolute folder.
std::optional<std::filesystem::path> xdg_autostart_folder(std::optional<std::string_view> xdg_config_home,
                                                          std::optional<std::string_view> home);

/// Where a desktop entry goes: the application menu (shipped with the package) or the autostart
/// folder (written by the start-at-login switch).
enum class DesktopEntryUse { menu, autostart };

/// The program's desktop entry. Both uses carry the same name, comment and icon, so the menu item
/// and the login start show as one application; only the menu entry has categories.
std::string desktop_entry(const std::vector<std::string>& program, DesktopEntryUse use);

/// The desktop entry that starts `program` at login.
std::string autostart_desktop_entry(const std::vector<std::string>& program);

/// The icon's name in the hicolor theme (the package installs it there).
inline constexpr std::string_view DESKTOP_ICON_NAME = "halvora";

/// One argument of a desktop entry's Exec line: as it is when it needs no quoting, else in double
/// quotes with ", `, $ and \ escaped; then every \ doubled and % written %% for the key's own rules.
std::string desktop_exec_arg(std::string_view arg);

/// The macOS launch label, and the labels earlier versions wrote (swept away before any change).
inline constexpr std::string_view LAUNCH_AGENT_LABEL = "com.halvora.app";
inline constexpr std::string_view OLD_LAUNCH_AGENT_LABELS[] = {"app.kestrin.riskmanager"};

/// The macOS form: a per-user LaunchAgent property list, <folder>/com.halvora.app.plist, read by
/// the system at the next login (launchctl is never called). Written whole and atomically.
class LaunchAgent final : public StartAtLogin {
 public:
  /// `folder` is ~/Library/LaunchAgents; `program` the arguments that start this very install.
  LaunchAgent(std::filesystem::path folder, std::vector<std::string> program);

  bool is_enabled() const override;
  bool enable() override;
  bool disable() override;

  const std::filesystem::path& file() const { return file_; }

 private:
  void _sweep() const;

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::vector<std::string> program_;
};

/// Text made safe inside an XML element: & < > " ' as entities.
std::string xml_escape(std::string_view text);

/// The LaunchAgent property list (XML form, keys in alphabetical order) that starts `program` once
/// at login and never restarts it.
std::string launch_agent_plist(const std::vector<std::string>& program);

/// The LaunchAgent's program arguments for the executable `exe`: the packaged app is started as it
/// is (one element, the app's default is the widget); a development build needs "--widget" as an
/// element of its own.
std::vector<std::string> launch_agent_program(const std::filesystem::path& exe, bool packaged);

/// This machine's start-at-login switch: the XDG file on Linux (starting this executable with
/// "--widget"), the LaunchAgent on macOS (launch_agent_program; `packaged` says whether this is an
/// installed app rather than a development build). Nothing when the home folder cannot be found.
std::unique_ptr<StartAtLogin> native_start_at_login(bool packaged);

}  // namespace halvora
