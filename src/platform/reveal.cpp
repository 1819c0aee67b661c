/*
 * Turns a file path into command lines for the desktop and runs them in order until one succeeds.
 * reveal_file walks the list from reveal_commands, where a later entry is the fallback for an
 * earlier one, and gathers the failures into one exception.
 */
#include "platform/reveal.h"

#include <stdexcept>

#include <fmt/format.h>

namespace halvora {
namespace fs = std::filesystem;

std::string file_uri(const fs::path& path) {
  const std::string text = fs::absolute(path).lexically_normal().string();
  std::string out = "file://";
  // Bytes are read as unsigned char so that those above 0x7F come out as two hex digits: a space
  // gives %20, and a UTF-8 "é" (C3 A9) gives %C3%A9.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Command open_file_command(DeliveryPlatform platform, const std::filesystem::path& file) {
  const std::filesystem::path absolute = std::filesystem::absolute(file).lexically_normal();
  if (platform == DeliveryPlatform::mac) return Command{"open", {absolute.string()}};
  return Command{"xdg-open", {file_uri(absolute)}};
}

std::vector<Command> reveal_commands(DeliveryPlatform platform, const fs::path& file) {
  if (platform == DeliveryPlatform::mac) return {Command{"open", {"-R", file.string()}}};
  // The URI sits between single quotes in the argument; file_uri turns a quote in the path into
  // %27, so it cannot end the string early.
  return {Command{"gdbus",
                  {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                   "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                   fmt::format("['{}']", file_uri(file)), ""}},
          Command{"xdg-open", {fs::absolute(file).parent_path().string()}}};
}

boost::asio::awaitable<void> reveal_file(CommandRunner& runner, DeliveryPlatform platform, fs::path file) {
  std::string failures;
  for (Command& command : reveal_commands(platform, file)) {
    std::string why;
    try {
      // The command is passed as a copy, because its program name is still needed for the failure
      // text.
      const CommandResult result =
          co_await runner.run(command, RunOptions{.capture_stdout = false, .time_limit = std::chrono::milliseconds(REVEAL_LIMIT)});
      if (result.ok()) co_return;
      why = command.program + " " + result.describe();
    } catch (const CommandError& e) {
      // A command that cannot start counts like one that ran and failed, so the next is still
      // tried.
      why = e.what();
    }
    if (!failures.empty()) failures += "; ";
    failures += why;
  }
  throw std::runtime_error(failures);
}

std::string file_manager_name(DeliveryPlatform platform) {
  return platform == DeliveryPlatform::mac ? "Finder" : "your file manager";
}

}  // namespace halvora
