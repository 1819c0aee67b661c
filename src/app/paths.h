#pragma once
// Where every file lives. A development run keeps everything in the checkout; an installed run keeps
// the user's files in a per-user data folder seeded from the read-only resources shipped beside the binary.

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

namespace halvora {

namespace fs = std::filesystem;

/// Name of the installed program's data folder.
inline constexpr std::string_view APP_NAME = "Halvora";
/// Earlier names of that folder, tried in this order when the current one does not exist yet.
inline constexpr std::array<std::string_view, 1> OLD_APP_NAMES = {"Kestrin"};

/// True when running as an installed program, false when running from inside the source checkout.
bool is_frozen();
/// The read-only folder of shipped files (the default config.yaml among them).
fs::path resource_dir();
/// The user-writable folder; it exists when the call returns (a folder under an old name is taken over).
fs::path data_dir();
/// config.yaml in the data folder: seeded from the shipped one on first run, upgraded on later runs.
fs::path config_path();
/// .env in the data folder; the file need not exist.
fs::path env_path();

/// The additive upgrade of an installed configuration file with settings a newer version ships
/// (migrate_config); a failure to write throws.
void upgrade_config(const fs::path& user_file, const fs::path& shipped_file);

// ---- The same answers from explicit inputs, so tests can use temporary folders. ----

enum class HostOs { Linux, MacOS };

/// The running executable as this platform reports it (macOS: _NSGetExecutablePath; Linux:
/// /proc/self/exe), made absolute and resolved; empty when it cannot be read.
fs::path current_executable();
/// The executable from the platform's raw answer: macOS may report a relative path or one through
/// symlinks ("./halvora", "…/MacOS/../MacOS/halvora"), resolved against `cwd`; Linux's link is final.
/// An empty answer (the call failed) stays empty.
fs::path executable_from(HostOs os, const fs::path& reported, const fs::path& cwd);
/// True unless exe lies inside source_dir (both resolved first). An unknown exe counts as development.
bool is_frozen_at(const fs::path& exe, const fs::path& source_dir);
/// Installed on Linux: <exe dir>/../share/halvora; in a macOS bundle (<app>/Contents/MacOS/halvora):
/// <app>/Contents/Resources. Development: <source_dir>/resources.
fs::path resource_dir_at(HostOs os, bool frozen, const fs::path& exe, const fs::path& source_dir);
/// The folder that holds the installed data folder: $XDG_CONFIG_HOME (absolute values only) or
/// ~/.config on Linux, ~/Library/Application Support on macOS.
fs::path data_parent_at(HostOs os, const fs::path& home, std::string_view xdg_config_home);
/// Installed: <parent>/Halvora, taking over <parent>/<old name> by a rename when only that exists.
/// Development: source_dir. Creates the folder; a failure to create it throws.
fs::path data_dir_at(bool frozen, const fs::path& source_dir, const fs::path& parent);

using ConfigUpgrade = std::function<void(const fs::path& user_file, const fs::path& shipped_file)>;
/// config.yaml in data: copied whole from resource's config.yaml when missing (unless both resolve to
/// the same file), else upgraded through `upgrade`, whose failure is logged and does not stop the start.
fs::path config_path_at(const fs::path& data, const fs::path& resource, const ConfigUpgrade& upgrade);

}  // namespace halvora
