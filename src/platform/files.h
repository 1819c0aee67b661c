#pragma once
// Small file helpers: read a file whole, write a file whole and atomically.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvora {

/// The whole content of the file. Throws std::system_error whose text names the path and the reason.
std::string read_file(const std::filesystem::path& path);

/// Throws std::system_error naming the path when the file exists and this user may not write to it.
/// Replacing a file needs only its folder's permission, so a file made read-only on purpose (a trader
/// locking the rules) is only kept so by asking about the file itself.
void expect_writable(const std::filesystem::path& path);

/// Replaces the file's content in one step: a temporary file in the same folder is written, flushed,
/// synced and renamed over the target, so a reader sees the old content or the new, never a part.
/// Permissions: `perms` when given (the temporary file is created with them, so a secret is never
/// readable by others even for a moment); else an existing file's own; else the usual default for a
/// new file (0666 less the umask). A symbolic link is followed: its target is replaced, the link kept.
/// An existing target this user may not write is refused (expect_writable) before anything is written.
/// Throws std::system_error naming the path; on failure the target is untouched and nothing is left behind.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<std::filesystem::perms> perms = std::nullopt);

}  // namespace halvora
