#pragma once
// Whole sections of config.yaml written as blocks of text (session windows, instruments, risk rows),
// swapped in for the old section while everything outside it, comments included, stays as it was.
// Also the per-account rule override file beside config.yaml.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"

namespace halvora {

/// The `session_windows:` block (`session_windows: []` when empty); every block ends with a line feed.
std::string windows_block(const std::vector<SessionWindow>& windows);
/// The `instruments:` block, the opening braces lined up one column after the longest symbol's colon.
std::string instruments_block(const std::vector<std::pair<std::string, double>>& instruments);
/// The `accounts:` block (`accounts: []` when empty); each match double-quoted.
std::string accounts_block(const std::vector<AccountRisk>& rows);

/// The text with the top-level `key` section replaced by `block` (appended at the end when the key is
/// absent). Throws std::runtime_error when the result would not read as a YAML mapping whose `key` holds
/// what the block says (old items left in column 0 under the key, for example).
std::string replace_block_text(std::string_view text, std::string_view key, std::string_view block);

/// replace_block_text on cfg.source_path, written atomically. False without a path, when the file does
/// not exist, or on any failure (logged as "could not persist <key> block: ...").
bool replace_yaml_block(const Config& cfg, std::string_view key, std::string_view block);

/// "account_rules.json" beside the configuration file.
std::optional<std::filesystem::path> overrides_path(const Config& cfg);
/// Writes the whole override map (two-space indentation, final line feed), keeping the members of the
/// file the program does not read (a top-level note, a remark inside an override). False without a path
/// or on failure.
bool persist_overrides(const Config& cfg);

}  // namespace halvora
