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

/// The desktop entry that starts `program` at login.
std::string autostart_desktop_entry(const std::vector<std::string>& program);

/// One argument of a desktop entry's Exec line: as it is when it needs no quoting, else in double
/// quotes with ", `, $ and \ escaped; then every \ doubled and % written %% for the key's own rules.
std::string desktop_exec_arg(std::string_view arg);

/// This machine's start-at-login switch: the XDG file on Linux (starting this executable with
/// "--widget"). Nothing where none is built yet (the macOS LaunchAgent comes with the desktop shell).
std::unique_ptr<StartAtLogin> native_start_at_login();

}  // namespace halvora
