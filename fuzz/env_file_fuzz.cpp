// The env file beside config.yaml: KEY=VALUE lines added to the process environment. Whatever the
// lines hold, nothing set before is replaced and the stand-in service addresses are never taken from
// it. The variables it adds are removed again, so each input starts from the same environment.

#include <cstdlib>
#include <set>
#include <string>

#include "config/config.h"
#include "config/env_file.h"
#include "fuzz_support.h"

extern char** environ;

using namespace halvora;

namespace {

std::set<std::string> environment() {
  std::set<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace(*e);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path = [] {
    ::setenv("HALVORA_FUZZ_KEPT", "kept", 1);  // a variable set before the file is read
    return fuzz::scratch_dir() / ".env";
  }();
  const std::string_view text = fuzz::as_text(data, size);
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    read_env_line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }

  const auto before = environment();
  fuzz::put_file(path, text);
  load_env_file(path);
  const auto after = environment();

  for (const auto& entry : after) {
    if (before.contains(entry)) continue;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == BROKER_HOST_NAME || name == AI_HOST_NAME || name == UPDATE_URL_NAME || name == LOGIN_URL_NAME) {
      __builtin_trap();
    }
    ::unsetenv(name.c_str());
  }
  for (const auto& entry : before) {
    if (!after.contains(entry)) __builtin_trap();  // a variable set before was replaced
  }
  return 0;
}
