#pragma once
// Showing a file the program wrote in the desktop's file manager, selected.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/delivery.h"
#include "platform/process.h"

namespace halvora {

/// Longest one reveal command may take before it is killed and the next is tried.
inline constexpr std::chrono::seconds REVEAL_LIMIT{10};

/// "file://" and the absolute path, every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded (so the
/// text can sit inside a quoted GVariant string whatever the path holds).
std::string file_uri(const std::filesystem::path& path);

/// The commands to try in turn. macOS: `open -R <file>`. Linux: the file manager's ShowItems over
/// D-Bus through gdbus, then `xdg-open` on the file's folder.
std::vector<Command> reveal_commands(DeliveryPlatform platform, const std::filesystem::path& file);

/// The command that opens a file in its default application (the rules file, for editing): macOS
/// `open <absolute path>`, Linux `xdg-open file://<absolute path>` (a URI, so no path is ever read
/// as an option or a relative name).
Command open_file_command(DeliveryPlatform platform, const std::filesystem::path& file);

/// Runs the commands in turn until one succeeds; throws std::runtime_error with every failure when
/// none does.
boost::asio::awaitable<void> reveal_file(CommandRunner& runner, DeliveryPlatform platform,
                                         std::filesystem::path file);

/// How the reply names the place the file is shown in: "Finder" or "your file manager".
std::string file_manager_name(DeliveryPlatform platform);

}  // namespace halvora
