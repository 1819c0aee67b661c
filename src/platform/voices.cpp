/*
 * Reads the system's list of speaking voices by running a command, and speaks a line with one of
 * them. The raw text goes through a parser per platform, and both parsers end in finish, which
 * filters, grades and sorts. VoiceCatalog keeps the first successful list in state it shares with
 * its coroutines, and callers that arrive during a run wait on the timer of that run's Listing.
 * The cache and flags are plain members without a lock, so calls belong on one thread. knows and
 * audition look names up through list, so they use the same cached voices.
 */
#include "platform/voices.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <regex>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/errors.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace asio = boost::asio;

// Entries are lower case because is_novelty_voice compares a lowered name with them. The array
// size has to follow the entries: one too large would leave empty entries at the end, which match
// an empty name.
constexpr std::array<std::string_view, 26> NOVELTY_VOICES = {
    "bok",     "bahh",    "fred",    "bells",   "boing",    "bruce",    "kathy",     "organ",      "ralph",
    "albert",  "cellos",  "jester",  "junior",  "wobble",   "zarvox",   "bubbles",   "grandma",    "grandpa",
    "whisper", "deranged", "trinoids", "superstar", "hysterical", "bad news", "good news", "pipe organ"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line at the end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// English only, no novelty voices, no second entry of a name; best quality first, then by name.
std::vector<Voice> finish(std::vector<Voice> voices) {
  std::vector<Voice> kept;
  for (Voice& v : voices) {
    // The check includes the underscore, so a locale of plain "en" without a region does not pass.
    if (!v.locale.starts_with("en_") || is_novelty_voice(v.name)) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const Voice& k) { return k.name == v.name; })) continue;
    // Quality is graded only here; the 0 that the parsers put in is a placeholder.
    v.quality = voice_quality(v.name);
    kept.push_back(std::move(v));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Voice& a, const Voice& b) {
    if (a.quality != b.quality) return a.quality > b.quality;
    return a.name < b.name;
  });
  return kept;
}

// "en-gb-x-rp" -> "en_GB", "en-029" -> "en_029", "en" -> "en": the language and, when the next
// subtag is a region (two letters or three digits), that region.
std::string locale_of_language_id(std::string_view id) {
  const auto dash = id.find('-');
  std::string locale = lower(id.substr(0, dash));
  if (dash == std::string_view::npos) return locale;
  std::string_view rest = id.substr(dash + 1);
  // Only the subtag right after the language is looked at: for "en-gb-x-rp" rest is "gb-x-rp" and
  // region is "gb".
  const std::string_view region = rest.substr(0, rest.find('-'));
  const bool letters = region.size() == 2 && std::all_of(region.begin(), region.end(), [](unsigned char c) {
                         return std::isalpha(c) != 0;
                       });
  const bool digits = region.size() == 3 && std::all_of(region.begin(), region.end(), [](unsigned char c) {
                        return std::isdigit(c) != 0;
                      });
  if (!letters && !digits) return locale;
  locale += '_';
  for (char c : region) locale += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return locale;
}

// Language ids are letters, digits and dashes; anything else is not a name to hand to `-v`.
bool is_language_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Runs the list command once and reads its output; throws when it cannot run or fails.
asio::awaitable<std::vector<Voice>> read_voice_list(std::shared_ptr<CommandRunner> runner, DeliveryPlatform platform,
                                                     std::chrono::milliseconds limit) {
  const CommandResult result =
      co_await runner->run(voice_list_command(platform), RunOptions{.capture_stdout = true, .time_limit = limit});
  // Output of a run that failed or was killed at its limit is not parsed, so a partial list cannot
  // reach the cache. The exception ends up in the handler that list gives to co_spawn.
  if (!result.ok()) throw std::runtime_error(result.describe());
  co_return parse_voice_list(platform, result.stdout_text);
}

}  // namespace

int voice_quality(std::string_view name) {
  const std::string l = lower(name);
  // These words are looked for before the parenthesis, so "Ava (Premium)" gets 2, while "Eddy
  // (English (UK))" gets 0 and "Samantha" gets 1.
  for (std::string_view word : {"premium", "enhanced", "siri"}) {
    if (l.find(word) != std::string::npos) return 2;
  }
  return name.find('(') == std::string_view::npos ? 1 : 0;
}

bool is_novelty_voice(std::string_view name) {
  const std::string l = lower(name);
  return std::find(NOVELTY_VOICES.begin(), NOVELTY_VOICES.end(), l) != NOVELTY_VOICES.end();
}

std::vector<Voice> parse_say_voices(std::string_view text) {
  // The lazy name stops at the first run of two or more blanks that a locale follows, so "Bad News
  // en_US" keeps its single inner blank and gives "Bad News".
  static const std::regex LINE(R"(^(.+?)\s{2,}([a-z]{2}_[A-Z]{2}))");
  std::vector<Voice> voices;
  for (std::string_view line : lines_of(text)) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, LINE)) continue;
    const std::string name(trim(std::string_view(&*m[1].first, static_cast<std::size_t>(m[1].length()))));
    if (name.empty()) continue;
    voices.push_back(Voice{name, m[2].str(), 0, name});
  }
  return finish(std::move(voices));
}

// A line such as "2 en-gb --/M English_(Great_Britain) gmw/en" gives the name "en-gb", the locale
// "en_GB" and the label "English (Great Britain)". Quality is judged by the name, so the
// parenthesis in the label does not lower it.
std::vector<Voice> parse_espeak_voices(std::string_view text) {
  std::vector<Voice> voices;
  for (std::string_view line : lines_of(text)) {
    const auto words = words_of(line);
    // Pty, Language, Age/Gender, VoiceName, File; the header's first word is not a number.
    if (words.size() < 5 || !std::isdigit(static_cast<unsigned char>(words[0].front()))) continue;
    const std::string_view language = words[1];
    const std::string_view file = words[4];
    if (file.starts_with("mb/") || file.starts_with("!v/") || !is_language_id(language)) continue;
    std::string label(words[3]);
    std::replace(label.begin(), label.end(), '_', ' ');
    voices.push_back(Voice{std::string(language), locale_of_language_id(language), 0, std::move(label)});
  }
  return finish(std::move(voices));
}

Command voice_list_command(DeliveryPlatform platform) {
  if (platform == DeliveryPlatform::mac) return Command{"say", {"-v", "?"}};
  return Command{"espeak-ng", {"--voices=en"}};
}

std::vector<Voice> parse_voice_list(DeliveryPlatform platform, std::string_view text) {
  return platform == DeliveryPlatform::mac ? parse_say_voices(text) : parse_espeak_voices(text);
}

// One run of the list command, shared by everyone who asks while it is under way.
struct Listing {
  // The expiry is the largest time point, so in practice only a cancel ends a wait.
  explicit Listing(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled when the run has ended, waking every waiter
  bool finished = false;
  std::vector<Voice> voices;
};

// Held by shared_ptr so that a list run or a waiting coroutine can finish after the catalog object
// is gone.
struct VoiceCatalog::Shared {
  std::shared_ptr<CommandRunner> runner;
  DeliveryPlatform platform;
  std::chrono::milliseconds list_limit;
  // No value means that no run has succeeded yet; an empty vector is a valid result and is not
  // asked for again.
  std::optional<std::vector<Voice>> cache;
  std::shared_ptr<Listing> listing;  // the run under way, if any
};

VoiceCatalog::VoiceCatalog(std::shared_ptr<CommandRunner> runner, DeliveryPlatform platform,
                           std::chrono::milliseconds list_limit)
    : shared_(std::make_shared<Shared>(Shared{std::move(runner), platform, list_limit, std::nullopt, nullptr})) {}

DeliveryPlatform VoiceCatalog::platform() const { return shared_->platform; }

asio::awaitable<std::vector<Voice>> VoiceCatalog::list() {
  std::shared_ptr<Shared> shared = shared_;
  if (shared->cache) co_return *shared->cache;
  std::shared_ptr<Listing> listing = shared->listing;
  if (!listing) {
    const auto ex = co_await asio::this_coro::executor;
    // Stored in shared before the run is spawned, so that the next caller joins it instead of
    // starting a second.
    listing = shared->listing = std::make_shared<Listing>(ex);
    // The run belongs to no single caller: one who gives up does not end it for the others.
    asio::co_spawn(ex, read_voice_list(shared->runner, shared->platform, shared->list_limit),
                   [shared, listing](std::exception_ptr error, std::vector<Voice> voices) {
                     // An error leaves both the cache and listing->voices untouched, so the
                     // waiters of this run get an empty list.
                     if (error) {
                       get_logger("kestrin.ui")->debug("could not list voices: {}", log_text(what_of(error)));
                     } else {
                       shared->cache = voices;
                       listing->voices = std::move(voices);
                     }
                     // The flag is what tells waiters that the run is over; the cancel only wakes
                     // them to look at it. The listing is let go as well, so the next call after a
                     // failure starts a new run.
                     listing->finished = true;
                     if (shared->listing == listing) shared->listing.reset();
                     listing->done.cancel();
                   });
  }
  // Tested before the first wait too, since a wait begun after the cancel would not be woken by
  // it.
  while (!listing->finished) {
    // The wait ends with operation_aborted both when the run is done and when this caller is
    // cancelled. The error is therefore taken as a value and ignored, and the coroutine's own
    // cancellation state tells the two apart.
    co_await listing->done.async_wait(asio::as_tuple(asio::use_awaitable));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  // Copied, not moved, because other waiters read the same listing.
  co_return listing->voices;
}

asio::awaitable<bool> VoiceCatalog::knows(std::string name) {
  if (name.empty()) co_return false;
  const std::vector<Voice> voices = co_await list();
  co_return std::any_of(voices.begin(), voices.end(), [&](const Voice& v) { return v.name == name; });
}

asio::awaitable<Audition> VoiceCatalog::audition(std::string voice, std::string line) {
  std::shared_ptr<Shared> shared = shared_;
  Audition result;
  const std::string wanted(trim(voice));
  if (!wanted.empty()) {
    const std::vector<Voice> voices = co_await list();
    auto it = std::find_if(voices.begin(), voices.end(), [&](const Voice& v) { return v.name == wanted; });
    // An empty list after a failed run ends here too, so a named voice is then reported as
    // unknown, not as failed.
    if (it == voices.end()) {
      result.outcome = Audition::Outcome::unknown_voice;
      co_return result;
    }
    result.voice = it->name;  // the list's own text goes to the command, never the caller's
  }
  const Command command = speech_command(shared->platform, line, result.voice, false);
  try {
    const CommandResult ran = co_await shared->runner->run(
        command, RunOptions{.capture_stdout = false, .time_limit = std::chrono::milliseconds(AUDITION_LIMIT)});
    // On macOS `say` says nothing useful by its status; a time-out is a failure everywhere.
    const bool failed = ran.timed_out || (exit_status_matters(shared->platform) && !ran.ok());
    if (failed) {
      result.outcome = Audition::Outcome::failed;
      result.detail = ran.describe();
    }
  } catch (const CommandError& e) {
    // Only a failure to start becomes an outcome here; a cancellation or other exception goes on
    // to the caller.
    result.outcome = Audition::Outcome::failed;
    result.detail = e.what();
  }
  co_return result;
}

}  // namespace halvora
