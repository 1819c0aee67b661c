// Rewrites one of the program's own files for ever through the program's own writers, so that a
// test can kill it with SIGKILL mid-write. Used for the two files whose real writers need a live
// broker day in the project folder (history.json) or the GTK window (window.json).
//
//   crash_writer history <file> [writes]   SessionHistory::observe with a growing trade count
//   crash_writer window <file> [writes]    the widget's geometry text for a moving frame
//
// Without a count it writes until killed.
//
// Prints nothing; the test knows every text a step can produce.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "engine/history.h"
#include "platform/files.h"
#include "shell/widget_logic.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: crash_writer history|window <file> [writes]\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const std::filesystem::path file = argv[2];
  const long long writes = argc == 4 ? std::atoll(argv[3]) : -1;
  if (mode == "history") {
    halvora::SessionHistory history(file);
    long long trades = history.days().empty() ? 0 : history.days().back().trades;
    for (long long n = 0; n != writes; ++n) {
      ++trades;
      history.observe("2026-12-15", trades, -12.5 * static_cast<double>(trades), trades / 2);
    }
    return 0;
  }
  if (mode == "window") {
    for (long long step = 1; step - 1 != writes; ++step) {
      const double offset = static_cast<double>(step % 1000);
      halvora::write_file_atomic(file, halvora::shell::format_geometry({offset, offset, 430, 680}));
    }
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
