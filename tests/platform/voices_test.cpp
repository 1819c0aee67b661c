// Reading the voice lists of `say` and espeak-ng, the shared and time-limited listing with real
// children, and the audition that only ever speaks with a listed voice.

#include "platform/voices.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/run_async.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::RecordingRunner;
using testing::run_to_end;

// Keeps the order of the input, so a test can check sorting without spelling out the other fields.
std::vector<std::string> names(const std::vector<Voice>& voices) {
  std::vector<std::string> out;
  for (const auto& v : voices) out.push_back(v.name);
  return out;
}

// What `espeak-ng --voices=en` prints (espeak-ng 1.51): long display names push the columns right.
const std::string ESPEAK_SAMPLE =
    "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
    " 2  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)\n"
    " 3  en-uk           --/M      english-mb-en1     mb/mb-en1            (en-gb 3)(en 2)\n"
    " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
    " 5  en-gb-scotland  --/M      English_(Scotland) gmw/en-GB-scotland   (en 4)\n"
    " 5  en-gb-x-rp      --/M      English_(Received_Pronunciation) gmw/en-GB-x-rp       (en-gb 4)(en 5)\n"
    " 5  en-us           --/F      us-mbrola-1        mb/mb-us1            (en 8)\n"
    " 9  en              --/F      en-german-1        mb/mb-de1-en         \n"
    " 5  en-029          --/M      English_(Caribbean) gmw/en-029           (en 10)\n"
    " 5  variant         --/M      Storm              !v/Storm             (en-us 5)\n"
    " 5  en-us-nyc       --/M      English_(America,_New_York_City) gmw/en-US-nyc        \n";

// The sample has ten rows. Three with a file under mb/ and one under !v/ are dropped, which leaves
// six. The us-mbrola-1 row has the language en-us as well, so keeping it would put the same name
// in the list twice.
TEST(VoiceLists, EspeakNamesAreLanguageIdsWithoutMbrolaOrVariants) {
  const std::vector<Voice> voices = parse_espeak_voices(ESPEAK_SAMPLE);
  // The name is the Language column, and the locale keeps only its first two parts, so
  // en-gb-scotland and en-gb-x-rp both become en_GB. Underscores in the display name turn into
  // blanks. All six have quality 1, so the order comes from the name alone and not from the order
  // of the rows.
  const std::vector<Voice> expected = {
      {"en-029", "en_029", 1, "English (Caribbean)"},
      {"en-gb", "en_GB", 1, "English (Great Britain)"},
      {"en-gb-scotland", "en_GB", 1, "English (Scotland)"},
      {"en-gb-x-rp", "en_GB", 1, "English (Received Pronunciation)"},
      {"en-us", "en_US", 1, "English (America)"},
      {"en-us-nyc", "en_US", 1, "English (America, New York City)"},
  };
  EXPECT_EQ(voices, expected);
  // No output and a header without rows both give an empty list, not an error.
  EXPECT_TRUE(parse_espeak_voices("").empty());
  EXPECT_TRUE(parse_espeak_voices("Pty Language Age/Gender VoiceName File Other Languages\n").empty());
}

TEST(VoiceLists, SayLinesGiveNameAndLocale) {
  // Six of these eleven lines survive. Bad News and ALBERT go as novelty voices, Anna because
  // de_DE is not English, and the last two rejects because they lack the column layout of a name,
  // at least two blanks and a locale.
  const std::string sample =
      "Daniel              en_GB    # Hello! My name is Daniel.\n"
      "Moira Premium       en_IE    # Hello! My name is Moira.\n"
      "Bad News            en_US    # The light you see at the end of the tunnel is the headlamp.\n"
      "ALBERT              en_US    # Hello! My name is Albert.\n"
      "Anna                de_DE    # Hallo! Ich heiße Anna.\n"
      "Eddy (English (UK))  en_GB    # Hello! My name is Eddy.\n"
      "Ava (Enhanced)      en_US    # Hello! My name is Ava.\n"
      "Karen  Siri         en_AU    # two blanks inside a name: the locale decides where it ends\n"
      "Samantha\ten_US    # tab is a single blank: no match\n"
      "not a voice line\n"
      "Alex                en_US    # Most people recognize me by my voice.\n";
  const std::vector<Voice> voices = parse_say_voices(sample);
  // Premium, Enhanced and Siri first, then plain names, then other names with a parenthesis; by name within.
  EXPECT_EQ(names(voices), (std::vector<std::string>{"Ava (Enhanced)", "Karen  Siri", "Moira Premium", "Alex",
                                                     "Daniel", "Eddy (English (UK))"}));
  // The indexes follow the sorted order, so voices[0] is Ava, which comes seventh in the sample.
  EXPECT_EQ(voices[0].locale, "en_US");
  EXPECT_EQ(voices[0].quality, 2);
  EXPECT_EQ(voices[1].locale, "en_AU");
  EXPECT_EQ(voices[2].locale, "en_IE");
  EXPECT_EQ(voices[3].quality, 1);
  // Eddy has a parenthesis that is no quality mark, which puts it below the plain names and at the
  // end.
  EXPECT_EQ(voices.back().quality, 0);
}

TEST(VoiceLists, QualityAndNoveltyByWholeName) {
  // Both checks ignore case, but they match differently. A quality word counts anywhere in the
  // name, as in "SIRI Voice 2", while a novelty name must match as a whole: "albert" is one and
  // "Albert Einstein" is not. The two results are independent, so a novelty voice still has
  // quality 1.
  struct Case {
    std::string name;
    int quality;
    bool novelty;
  } cases[] = {
      {"Zoe (Premium)", 2, false}, {"SIRI Voice 2", 2, false}, {"Evan (enhanced)", 2, false},
      {"Alex", 1, false},          {"Eddy (German)", 0, false}, {"albert", 1, true},
      {"Pipe Organ", 1, true},     {"Albert Einstein", 1, false}, {"Good News", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(voice_quality(c.name), c.quality);
    EXPECT_EQ(is_novelty_voice(c.name), c.novelty);
  }
  // These commands produce the text that the two parsers read. The espeak-ng call already asks for
  // English only; the one for say does not, so its parser has to drop other languages itself.
  EXPECT_EQ(voice_list_command(DeliveryPlatform::mac), (Command{"say", {"-v", "?"}}));
  EXPECT_EQ(voice_list_command(DeliveryPlatform::linux_desktop), (Command{"espeak-ng", {"--voices=en"}}));
}

// A folder whose scripts stand in for espeak-ng, put first on PATH while it lives.
class FakeTools {
 public:
  // The folder goes in front of the old PATH instead of replacing it, so a real espeak-ng is
  // hidden while the scripts still find cat and sleep.
  FakeTools() {
    std::string tmpl = (fs::temp_directory_path() / "halvora-voices-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs a writable buffer that belongs to this
    // function.
    dir_ = ::mkdtemp(tmpl.data());
    // The value is copied before setenv runs, because the pointer from getenv may not stay valid
    // after the variable changes.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeTools() {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // A copy would restore PATH and delete the folder while the other object still needs them.
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Calling this again with the same name replaces the script, so a test can change a tool's
  // behaviour halfway through.
  void script(const std::string& name, const std::string& body) {
    const fs::path file = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything can try to run it.
    std::ofstream(file) << "#!/bin/sh\n" << body;
    // Without the execute permission the script could not be started as a program.
    fs::permissions(file, fs::perms::owner_all);
  }
  /// How many times the scripts have written a line to the run log.
  int runs() const {
    // If no script has run yet the file does not exist, the stream fails to open and the count is
    // 0.
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  fs::path runs_file() const { return dir_ / "runs"; }

 private:
  fs::path dir_;
  std::string old_path_;
};

// A detached coroutine has its result thrown away, so this wrapper stores it in out. The frame
// holds only references: the catalog and the slot must outlive the run of the io_context.
asio::awaitable<void> list_into(VoiceCatalog& catalog, std::vector<Voice>& out) { out = co_await catalog.list(); }

TEST(VoiceCatalogTest, ConcurrentCallersShareOneListingThenTheCache) {
  FakeTools tools;
  // Slow enough that the three callers below all arrive while it runs.
  tools.script("espeak-ng", "echo run >> '" + tools.runs_file().string() + "'\nsleep 0.5\ncat <<'EOF'\n" +
                                ESPEAK_SAMPLE + "EOF\n");
  asio::io_context io;
  VoiceCatalog catalog(std::make_shared<SpawnRunner>(), DeliveryPlatform::linux_desktop);
  // All slots exist before the coroutines start, since growing the vector later would leave their
  // references dangling.
  std::vector<std::vector<Voice>> got(3);
  // Nothing runs until io.run() below, so all three calls are waiting to start before the first
  // listing can begin.
  for (auto& slot : got) asio::co_spawn(io, list_into(catalog, slot), asio::detached);
  io.run();
  const std::vector<Voice> expected = parse_espeak_voices(ESPEAK_SAMPLE);
  for (const auto& list : got) EXPECT_EQ(list, expected);
  // The script adds one line per start, so a single line shows that three callers shared one child
  // process.
  EXPECT_EQ(tools.runs(), 1);
  EXPECT_EQ(run_to_end(io, catalog.list()), expected);
  EXPECT_TRUE(run_to_end(io, catalog.knows("en-gb-x-rp")));
  // Only the name field makes a voice known; the VoiceName column of the same row does not.
  EXPECT_FALSE(run_to_end(io, catalog.knows("English_(Received_Pronunciation)")));
  EXPECT_EQ(tools.runs(), 1) << "later callers read the cache";
}

TEST(VoiceCatalogTest, AListingThatHangsIsKilledAndNotKept) {
  FakeTools tools;
  // The line is written before the sleep, so a run that gets killed still counts.
  tools.script("espeak-ng", "echo run >> '" + tools.runs_file().string() + "'\nsleep 60\n");
  testing::LogCapture ui_log("kestrin.ui");
  asio::io_context io;
  // The limit of 200 ms is far below the script's 60 seconds, so the time limit is what ends the
  // listing.
  VoiceCatalog catalog(std::make_shared<SpawnRunner>(), DeliveryPlatform::linux_desktop,
                       std::chrono::milliseconds(200));
  // A failed listing reaches the caller as an empty list, not as an exception; the reason appears
  // only in the log.
  EXPECT_TRUE(run_to_end(io, catalog.list()).empty());
  EXPECT_TRUE(ui_log.contains_prefix("could not list voices: timed out"));
  // Had the first empty result been cached, this call would return the same list but the run count
  // would stay at 1.
  EXPECT_TRUE(run_to_end(io, catalog.list()).empty());
  EXPECT_EQ(tools.runs(), 2) << "a failed listing is tried again by the next caller";

  tools.script("espeak-ng", "exit 3\n");
  // This catalog uses the default time limit, so the failure it sees is the exit status and not
  // the short limit above.
  VoiceCatalog failing(std::make_shared<SpawnRunner>(), DeliveryPlatform::linux_desktop);
  EXPECT_TRUE(run_to_end(io, failing.list()).empty());
  EXPECT_TRUE(ui_log.contains("could not list voices: exited with status 3"));
}

TEST(VoiceCatalogTest, AuditionSpeaksOnlyAListedVoice) {
  auto runner = std::make_shared<RecordingRunner>();
  // Results are keyed by program, so this one answers both the listing and the speech command.
  runner->results["espeak-ng"] = CommandResult{0, 0, "", ESPEAK_SAMPLE, false};
  asio::io_context io;
  VoiceCatalog catalog(runner, DeliveryPlatform::linux_desktop);
  // Both kinds of call start espeak-ng, so only the whole command tells a listing from speech.
  const Command list_command = voice_list_command(DeliveryPlatform::linux_desktop);

  // Blanks around the asked name are trimmed before the lookup, and an empty name means no -v
  // argument at all. The "--" ends the options, so a text that starts with a dash is still spoken
  // as text.
  struct Case {
    std::string name;
    std::string asked;
    Audition::Outcome outcome;
    std::vector<std::string> spoken_args;  // empty: nothing spoken
  } cases[] = {
      {"listed voice", " en-gb-x-rp ", Audition::Outcome::spoke, {"-v", "en-gb-x-rp", "--", "Line."}},
      {"system default", "", Audition::Outcome::spoke, {"--", "Line."}},
      {"a path is no voice", "../../../../etc/passwd", Audition::Outcome::unknown_voice, {}},
      {"display name is no voice", "English_(America)", Audition::Outcome::unknown_voice, {}},
      {"mbrola voice is not listed", "mb-us1", Audition::Outcome::unknown_voice, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalog and its cache live through all cases, so the record is emptied to leave just the
    // commands of the current one.
    runner->commands.clear();
    const Audition a = run_to_end(io, catalog.audition(c.asked, "Line."));
    EXPECT_EQ(a.outcome, c.outcome);
    std::vector<Command> speech;
    for (const auto& cmd : runner->commands) {
      // Whether a case triggers a listing depends on what is cached by then, so listings are left
      // out of the comparison.
      if (cmd != list_command) speech.push_back(cmd);
    }
    if (c.spoken_args.empty()) {
      EXPECT_TRUE(speech.empty());
    } else {
      // This must be an ASSERT, because the next line reads speech[0].
      ASSERT_EQ(speech.size(), 1u);
      EXPECT_EQ(speech[0].args, c.spoken_args);
      // The options are not cleared between cases, but the last entry belongs to the speech
      // command, which runs after any listing.
      EXPECT_EQ(runner->options.back().time_limit, std::chrono::milliseconds(AUDITION_LIMIT));
    }
  }
}

TEST(VoiceCatalogTest, AuditionFailures) {
  asio::io_context io;
  // An exit status of 1 is a failure for espeak-ng but not for say, where the voice still counts
  // as spoken. Reaching the time limit, the last field of the result, is a failure for say too.
  struct Case {
    std::string name;
    DeliveryPlatform platform;
    CommandResult result;
    bool missing;
    Audition::Outcome outcome;
  } cases[] = {
      {"espeak-ng exits non-zero", DeliveryPlatform::linux_desktop, {1, 0, "no audio", "", false}, false,
       Audition::Outcome::failed},
      {"say's status says nothing", DeliveryPlatform::mac, {1, 0, "", "", false}, false, Audition::Outcome::spoke},
      {"time limit reached", DeliveryPlatform::mac, {-1, 9, "", "", true}, false, Audition::Outcome::failed},
      {"command missing", DeliveryPlatform::linux_desktop, {}, true, Audition::Outcome::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runner and catalog, so no earlier result or cached list can affect
    // it.
    auto runner = std::make_shared<RecordingRunner>();
    const std::string program = c.platform == DeliveryPlatform::mac ? "say" : "espeak-ng";
    runner->results[program] = c.result;
    if (c.missing) runner->missing.push_back(program);
    VoiceCatalog catalog(runner, c.platform);
    // The empty name asks for the system default, so the outcome depends on the speech command and
    // not on a voice lookup.
    const Audition a = run_to_end(io, catalog.audition("", "Line."));
    EXPECT_EQ(a.outcome, c.outcome);
    // Each failure must carry some explanation, whose wording is left open here.
    if (a.outcome == Audition::Outcome::failed) {
      EXPECT_FALSE(a.detail.empty());
    }
  }
}

}  // namespace
}  // namespace halvora
