// history.json as found at start: whatever it holds, the history loads (setting a damaged file aside),
// answers its figures, records a day, and writes a file that the next start reads back whole, with
// nothing set aside.

#include <filesystem>

#include "engine/history.h"
#include "fuzz_support.h"

using namespace halvora;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh folder each time: set-aside copies are numbered and would pile up.
  const fs::path folder = fuzz::scratch_dir() / "history";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path path = folder / "history.json";
  fuzz::put_file(path, fuzz::as_text(data, size));

  SessionHistory history(path);
  history.stats();
  history.stats("2026-07-14");
  history.observe("2026-07-14", 4, -212.5, 1);
  history.observe("2026-07-15", 2, 80.25, 0);
  history.stats("2026-07-15");

  const SessionHistory again(path);
  if (again.backup_path() || again.days() != history.days()) __builtin_trap();
  return 0;
}
