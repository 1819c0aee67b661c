// config.yaml as the trader may have edited it, read by the loader at start. Every fault must come out
// as ConfigError (a message and exit status 1), never as another exception or a crash.

#include <filesystem>

#include "config/config.h"
#include "fuzz_support.h"

using namespace halvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path folder = [] {
    auto dir = fuzz::scratch_dir() / "config";
    std::filesystem::create_directories(dir);
    return dir;
  }();
  const auto path = folder / "config.yaml";
  fuzz::put_file(path, fuzz::as_text(data, size));
  try {
    const Config cfg = load_config(path);
    cfg.rest_base();
    cfg.ws_url();
  } catch (const ConfigError&) {
  }
  return 0;
}
