// Replay fixtures: the whole-file check, the frame-by-frame cursor and the fast JSON reader under both.
// The fast reader may only ever give what the JSON library gives (or stand aside); a fixture that
// passed the check must play to its end, every frame as the library reads it from the whole text.

#include "app/fast_json.h"
#include "app/fixture.h"
#include "fuzz_support.h"

using namespace halvora;
using json = nlohmann::json;

namespace {

class Ignore final : public fast_json::Events {
 public:
  void value(fast_json::Kind, std::string_view) override {}
  void key(std::string_view) override {}
  void end_object() override {}
  void end_array() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const json library = fuzz::parse_or_discard(text);
  if (auto fast = fast_json::parse(text)) {
    if (library.is_discarded() || fast->dump() != library.dump()) __builtin_trap();
  }
  Ignore ignore;
  if (fast_json::walk(text, ignore) && library.is_discarded()) __builtin_trap();

  const auto path = fuzz::scratch_dir() / "fixture.json";
  fuzz::put_file(path, text);
  std::optional<Fixture> fixture;
  try {
    fixture.emplace(path);
  } catch (const ReplayError&) {
    return 0;
  }
  if (library.is_discarded() || !library.is_array() || library.size() != fixture->size()) __builtin_trap();
  auto cursor = fixture->frames();
  std::size_t played = 0;
  while (auto frame = cursor.next()) {
    if (played >= library.size() || frame->frame.dump() != library[played].at("frame").dump()) __builtin_trap();
    ++played;
  }
  if (played != fixture->size()) __builtin_trap();
  return 0;
}
