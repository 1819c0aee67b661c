#pragma once
// The widget window's arithmetic, free of any toolkit: the saved geometry file, first placement,
// the collapse state, and which part of the window a press lands in. Coordinates are the desktop's
// own (origin top-left, y growing downward), so keeping the top edge means keeping y.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::shell {

inline constexpr int DRAG_BAR_HEIGHT = 48;
inline constexpr int GEAR_HIT_WIDTH = 82;
inline constexpr int TRAFFIC_LIGHT_WIDTH = 72;
inline constexpr int COLLAPSED_H = 54;
inline constexpr int DEFAULT_W = 430;
inline constexpr int DEFAULT_H = 680;
inline constexpr int MIN_W = 300;
inline constexpr int MIN_H = 420;
/// Frames narrower or lower than this are never saved (the collapsed bar).
inline constexpr int SAVE_MIN_SIDE = 200;
/// Width of the invisible border a press starts a resize from.
inline constexpr int RESIZE_BORDER = 6;
/// Offset of the first placement from the monitor's top-left corner.
inline constexpr int FIRST_PLACEMENT_INSET = 80;
inline constexpr std::string_view GEOMETRY_FILE = "window.json";

/// A window frame: top-left corner and size.
struct Frame {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Frame&) const = default;
};

/// A monitor's area.
struct Screen {
  double x = 0, y = 0, w = 0, h = 0;
};

/// The saved geometry in `text`. Counts only as a JSON object whose "x", "y", "w", "h" are all
/// finite numbers within sane bounds, with w and h at least the expanded minimum; anything else
/// throws std::runtime_error saying what is wrong.
Frame parse_geometry(std::string_view text);

/// {"x":..,"y":..,"w":..,"h":..} in that order.
std::string format_geometry(const Frame& frame);

/// Whether the frame may be written to the geometry file: expanded, and both sides at least SAVE_MIN_SIDE.
bool geometry_worth_saving(const Frame& frame, bool collapsed);

/// Whether some screen accepts a saved top-left corner (200 px of slack before, 50 px kept inside).
bool position_accepted(double x, double y, const std::vector<Screen>& screens);

/// Where the window goes the first time: 80 px in from the left and top of the given monitor.
Frame first_placement(const Screen& monitor, double w, double h);

/// The host's own record of collapse, so repeated or out-of-step calls from the page do nothing.
class CollapseState {
 public:
  /// The frame to move to for the page's request, or nothing when the window is already so.
  /// Collapsing remembers the current frame; expanding returns to it (current width and 680
  /// when nothing is remembered). The top edge stays.
  std::optional<Frame> request(bool collapse, const Frame& current);
  bool collapsed() const { return collapsed_; }

 private:
  bool collapsed_ = false;
  std::optional<Frame> saved_;
};

/// What a press at (x, y) inside a w × h window does.
enum class Hit { page, drag, resize_n, resize_s, resize_e, resize_w, resize_ne, resize_nw, resize_se, resize_sw };

/// Edges resize (only sideways while collapsed); the top bar drags except the button and gear zones;
/// everything else is the page's. On Linux the left zone holds the page's hide control.
Hit hit_test(double x, double y, double w, double h, bool collapsed);

/// When to load the page again after its web process ended. The first end is answered at once; an end
/// within a minute of the previous one waits 1 s, then 2 s, 4 s … up to 30 s, so a page that dies as
/// soon as it loads does not spin a core. A minute without an end starts the count again.
class ReloadBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds QUIET{60};
  static constexpr std::chrono::seconds LONGEST{30};

  /// The wait before the reload for an end at `now`.
  std::chrono::milliseconds on_end(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_end_;
  int quick_ends_ = 0;  // ends in a row, each within QUIET of the one before
};

/// The name under which the running widget answers a second launch: one per configuration folder
/// (so per user and profile), a valid D-Bus well-known name.
std::string instance_id(std::string_view config_home);

}  // namespace halvora::shell
