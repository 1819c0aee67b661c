#pragma once
// The speaking voices of this machine: reading the system's voice list, and auditioning one voice.
// Both run child processes with a time limit and are awaited without blocking the event loop.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/delivery.h"
#include "platform/process.h"

namespace halvora {

/// One voice the trader can pick.
struct Voice {
  std::string name;    // what the speech command's "-v" takes
  std::string locale;  // en_US, en_GB, ...
  int quality = 0;     // 2 premium / enhanced / Siri, 1 plain name, 0 other names with a parenthesis
  std::string label;   // how the system names it for people (the name itself on macOS)
  bool operator==(const Voice&) const = default;
};

/// Longest the voice list may take, and an audition (a sample call-out is a few seconds long).
inline constexpr std::chrono::seconds VOICE_LIST_LIMIT{5};
inline constexpr std::chrono::seconds AUDITION_LIMIT{30};

/// 2 when the name holds "premium", "enhanced" or "siri" in any case; else 1 without a "("; else 0.
int voice_quality(std::string_view name);
/// One of the novelty voices (Albert, Bad News, Zarvox, ...), by the whole name in any case.
bool is_novelty_voice(std::string_view name);

/// `say -v ?` output: each line "<name>  <locale>  # sample" read as the shortest name followed by
/// two or more blanks and a locale like en_GB; English locales only, novelty voices dropped, best
/// quality first, then by name.
std::vector<Voice> parse_say_voices(std::string_view text);
/// `espeak-ng --voices=en` output (columns Pty, Language, Age/Gender, VoiceName, File, ...): the
/// name is the language id (`en-gb-x-rp`), since `-v` takes no display name; voices that need
/// MBROLA files (mb/...) and variants (!v/...) are dropped. Same filter and order as above.
std::vector<Voice> parse_espeak_voices(std::string_view text);
/// The command that prints the voice list, and the reader of what it prints.
Command voice_list_command(DeliveryPlatform platform);
std::vector<Voice> parse_voice_list(DeliveryPlatform platform, std::string_view text);

/// How an audition went.
struct Audition {
  enum class Outcome { spoke, unknown_voice, failed };
  Outcome outcome = Outcome::spoke;
  std::string voice;   // the voice that spoke, empty for the system default
  std::string detail;  // why it failed, for the log
};

/// The voice list of this machine, read once and kept for the life of the object (the app keeps
/// one for the process). Lives on the event loop's thread.
class VoiceCatalog {
 public:
  /// `list_limit` replaces VOICE_LIST_LIMIT (tests).
  explicit VoiceCatalog(std::shared_ptr<CommandRunner> runner,
                        DeliveryPlatform platform = NATIVE_DELIVERY_PLATFORM,
                        std::chrono::milliseconds list_limit = VOICE_LIST_LIMIT);

  /// The list: from the cache, else from one run of the list command (VOICE_LIST_LIMIT, then
  /// killed). Callers that come while a run is under way share it and get its result. A failed run
  /// is logged at debug ("could not list voices: ...") and gives an empty list that is not kept;
  /// a successful one is kept, even when empty.
  boost::asio::awaitable<std::vector<Voice>> list();
  /// Whether `name` is exactly the name of a listed voice (an empty name is none).
  boost::asio::awaitable<bool> knows(std::string name);
  /// Speaks `line` with the voice, and completes when it has been spoken (AUDITION_LIMIT, then
  /// killed). The voice, trimmed, must be empty (the system default) or a listed voice: a name is
  /// never handed to the speech command unless the list holds it, since espeak-ng reads `-v` as a
  /// path. A command that cannot run, outruns its limit, or (on Linux) exits non-zero has failed.
  boost::asio::awaitable<Audition> audition(std::string voice, std::string line);

  DeliveryPlatform platform() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvora
