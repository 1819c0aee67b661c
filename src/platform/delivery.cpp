#include "platform/delivery.h"

#include <algorithm>

#include <fmt/format.h>

namespace halvora {

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Both in one pass is the same as doubling backslashes first and then escaping quotes.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string notification_script(std::string_view message, std::string_view rule, bool critical) {
  std::string script = fmt::format(R"(display notification "{}" with title "{}" subtitle "{}")",
                                   applescript_escape(message), BANNER_TITLE, applescript_escape(rule));
  if (critical) script += fmt::format(R"( sound name "{}")", CRITICAL_SOUND);
  return script;
}

std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Command speech_command(DeliveryPlatform platform, std::string_view line, std::string_view voice_name,
                       bool critical) {
  bool mac = platform == DeliveryPlatform::mac;
  Command cmd{mac ? "say" : "espeak-ng", {}};
  if (!voice_name.empty()) {
    cmd.args.emplace_back("-v");
    cmd.args.emplace_back(voice_name);
  }
  if (critical) {
    cmd.args.emplace_back(mac ? "-r" : "-s");
    cmd.args.emplace_back(mac ? SAY_CRITICAL_RATE_WPM : ESPEAK_CRITICAL_RATE_WPM);
  }
  // A line starting with "-" would be read as an option ("-o file" writes audio to a file): espeak-ng
  // takes "--" to end its options; for say the leading dashes are dropped, which speaks the same.
  if (!mac) cmd.args.emplace_back("--");
  if (mac) line.remove_prefix(std::min(line.find_first_not_of('-'), line.size()));
  cmd.args.emplace_back(line);
  return cmd;
}

Command banner_command(DeliveryPlatform platform, std::string_view message, std::string_view rule,
                       bool critical) {
  if (platform == DeliveryPlatform::mac) {
    return Command{"osascript", {"-e", notification_script(message, rule, critical)}};
  }
  // "--" keeps a rule or message that starts with "-" from being read as an option. Most
  // notification services read the texts as markup: "[R&D Eval]" would garble or drop the banner.
  return Command{"notify-send",
                 {fmt::format("--app-name={}", BANNER_TITLE),
                  critical ? "--urgency=critical" : "--urgency=normal", "--", markup_escape(rule),
                  markup_escape(message)}};
}

bool exit_status_matters(DeliveryPlatform platform) { return platform == DeliveryPlatform::linux_desktop; }

}  // namespace halvora
