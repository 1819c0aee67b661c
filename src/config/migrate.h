#pragma once
// The additive upgrade of an installed config.yaml with the settings a newer version ships. The file
// is edited as text so the trader's comments and layout survive: a mapping key the shipped file has and
// the installed one lacks is inserted, with its documenting comments, where it belongs; nothing already
// there is changed, moved or removed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

/// Appended to the installed file's full name for the copy kept before a merge is written.
inline constexpr std::string_view BACKUP_SUFFIX = ".pre-upgrade.bak";

/// Merges the shipped file's missing keys into the installed file and returns their dotted names in
/// planning order ("rules.max_trades_per_day", "coach"). Empty when a file is missing, both are the same
/// file, nothing is missing, or the merge was given up (a warning on "kestrin.migrate" says why; the file
/// and any earlier backup are then untouched). Before writing, the installed file is copied to its backup
/// name. A failure to write the backup or the file throws std::system_error.
std::vector<std::string> migrate_config(const std::filesystem::path& user_path,
                                        const std::filesystem::path& shipped_path);

}  // namespace halvora
