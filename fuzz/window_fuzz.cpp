// window.json: the widget's saved geometry, read at start. Anything that is not a usable frame is a
// runtime_error; a usable one must survive being written and read again unchanged.

#include <stdexcept>

#include "fuzz_support.h"
#include "shell/widget_logic.h"

using namespace halvora::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Frame frame;
  try {
    frame = parse_geometry(halvora::fuzz::as_text(data, size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::vector<Screen> screens = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  position_accepted(frame.x, frame.y, screens);
  first_placement(screens[0], frame.w, frame.h);
  if (geometry_worth_saving(frame, false)) {
    const Frame again = parse_geometry(format_geometry(frame));
    if (!(again == frame)) __builtin_trap();
  }
  return 0;
}
