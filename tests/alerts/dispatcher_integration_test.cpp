/*
 * Runs the alert dispatcher against real child processes, with shell scripts placed first on PATH
 * standing in for the desktop tools. The scripts append their arguments to a file, which the test
 * compares with the expected commands after the dispatcher has stopped. The banner script fails on
 * purpose, so the same run also checks how an outage is logged.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "alerts/dispatcher.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Stand-ins for the desktop tools, found first on PATH: each writes its name and arguments (one
// bracketed field per argument) to a shared file. The banner tool fails the way notify-send does
// on a machine without a notification service.
class FakeDesktopTools {
 public:
  FakeDesktopTools() {
    std::string tmpl = (fs::temp_directory_path() / "halvora-tools-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, which is why the template is a writable
    // string.
    dir_ = ::mkdtemp(tmpl.data());
    record_ = dir_ / "ran.txt";
    write_tool("espeak-ng", "");
    write_tool("notify-send", "echo 'Cannot autolaunch D-Bus without X11 $DISPLAY' >&2; exit 1");
    const char* old = std::getenv("PATH");
    // Kept for the destructor. The old folders stay on PATH behind the new one, because the
    // scripts themselves need sh and basename.
    old_path_ = old ? old : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeDesktopTools() {
    ::setenv("PATH", old_path_.c_str(), 1);
    // The folder goes only after PATH has stopped naming it.
    fs::remove_all(dir_);
  }
  FakeDesktopTools(const FakeDesktopTools&) = delete;
  FakeDesktopTools& operator=(const FakeDesktopTools&) = delete;

  // Reads the record afresh; if no tool has run, the file doesn't exist and the list is empty.
  std::vector<std::string> ran() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void write_tool(const std::string& name, const std::string& then) {
    fs::path p = dir_ / name;
    // printf repeats its format for each argument, so an argument with spaces stays in one
    // bracket. The temporary stream closes at the end of the statement, before the script can be
    // run.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "{ printf '%s' \"$(basename \"$0\")\"; printf ' [%s]' \"$@\"; echo; } >> '"
                     << record_.string() << "'\n"
                     << then << "\n";
    // A new file isn't executable by default, and without that bit the script could not be
    // started.
    fs::permissions(p, fs::perms::owner_all);
  }

  fs::path dir_;
  fs::path record_;
  std::string old_path_;
};

TEST(DispatcherIntegrationTest, DeliversThroughRealChildProcessesInOrder) {
  // Created before the dispatcher, so PATH already leads to the scripts when the first tool is
  // looked up.
  FakeDesktopTools tools;
  testing::LogCapture logs("kestrin.alerts");
  AlertSettings settings;
  settings.voice_name = "en-us";
  asio::io_context io;
  SpawnRunner runner;
  AlertDispatcher d(settings, false, runner, steady_seconds, DeliveryPlatform::linux_desktop);
  d.start(io.get_executor());
  // The leading dash and the quotes are deliberate: the text has to arrive as one argument and not
  // be read as an option.
  d.fire(Alert{"revenge@17", "urgent", "Revenge trade", "-That was fast.", R"(Entry 12s after a "loss")"});
  d.fire(Alert{"daily_loss:100@17", "critical", "Daily loss limit", "Done for the day.", "Limit hit."});
  // Waits for stop() to finish, so the record is complete when it is read below.
  testing::run_to_end(io, d.stop());

  // Each banner comes before its own call-out, and the second alert starts after the first is
  // through. The failed banner doesn't hold back the voice.
  EXPECT_EQ(tools.ran(), (std::vector<std::string>{
                             R"(notify-send [--app-name=Halvora] [--urgency=normal] [--] [Revenge trade] )"
                             R"([Entry 12s after a "loss"])",
                             "espeak-ng [-v] [en-us] [--] [-That was fast.]",
                             "notify-send [--app-name=Halvora] [--urgency=critical] [--] [Daily loss limit] "
                             "[Limit hit.]",
                             "espeak-ng [-v] [en-us] [-s] [200] [--] [Done for the day.]",
                         }));
  // No notification service: said once, and the voice still speaks every call-out.
  EXPECT_TRUE(logs.at(spdlog::level::err).empty());
  std::vector<std::string> outage;
  for (const auto& line : logs.at(spdlog::level::warn)) {
    if (line.starts_with("desktop banners unavailable")) outage.push_back(line);
  }
  // Both banners fail, yet exactly one warning is expected, carrying the exit status and the
  // tool's error text.
  EXPECT_EQ(outage, (std::vector<std::string>{
                        "desktop banners unavailable: notify-send exited with status 1: Cannot autolaunch D-Bus "
                        "without X11 $DISPLAY; call-outs are still spoken and shown on the dashboard"}));
}

}  // namespace
}  // namespace halvora
