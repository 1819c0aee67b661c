// The widget's arithmetic: the saved geometry file, placement, collapse, the press zones, the reload
// back-off and the single-instance name.

#include "shell/widget_logic.h"

#include <chrono>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace halvora::shell {
namespace {

TEST(WidgetGeometryTest, OnlyFiniteSaneNumbersCount) {
  EXPECT_EQ(parse_geometry(R"({"x": 12.5, "y": -40, "w": 430, "h": 680})"), (Frame{12.5, -40, 430, 680}));
  // Each of these once stopped the widget from starting or gave it no size: now the file is ignored.
  const char* bad[] = {
      R"({"x": null, "y": 0, "w": 430, "h": 680})",
      R"({"x": "10", "y": 0, "w": 430, "h": 680})",
      R"({"x": 0, "y": 0, "w": 1e308, "h": 680})",
      R"({"x": 0, "y": 0, "w": 1e400, "h": 680})",  // beyond a double: the JSON reader's own range error
      R"({"x": 1e308, "y": 0, "w": 430, "h": 680})",
      R"({"x": 0, "y": 0, "w": 430, "h": 54})",
      R"({"x": 0, "y": 0, "w": 0, "h": 0})",
      R"({"x": 0, "y": 0, "w": 430})",
      R"({"x": 0, "y": 0, "w": true, "h": 680})",
      R"([0, 0, 430, 680])",
      "",
      "{",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_geometry(text), std::runtime_error);
  }
}

TEST(WidgetGeometryTest, WrittenInKeyOrderAndReadBack) {
  const Frame f{100, 80, 430, 680};
  EXPECT_EQ(format_geometry(f), R"({"x":100.0,"y":80.0,"w":430.0,"h":680.0})");
  EXPECT_EQ(parse_geometry(format_geometry(f)), f);
  EXPECT_FALSE(geometry_worth_saving({0, 0, 430, 54}, false)) << "the bar is never saved";
  EXPECT_FALSE(geometry_worth_saving({0, 0, 430, 680}, true)) << "nor anything while collapsed";
  EXPECT_TRUE(geometry_worth_saving({0, 0, 300, 420}, false));
}

TEST(WidgetGeometryTest, PlacementAndLostScreens) {
  const std::vector<Screen> screens{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_TRUE(position_accepted(-200, -200, screens));
  EXPECT_TRUE(position_accepted(3150, 974, screens)) << "50 px still inside the second screen";
  EXPECT_FALSE(position_accepted(3151, 100, screens)) << "a monitor that was unplugged";
  EXPECT_FALSE(position_accepted(100, 1031, {screens[0]}));
  EXPECT_EQ(first_placement(screens[1], 430, 680), (Frame{2000, 80, 430, 680}));
}

TEST(WidgetCollapseTest, KeepsTheTopEdgeAndIgnoresRepeats) {
  CollapseState state;
  EXPECT_EQ(state.request(false, {10, 20, 430, 700}), std::nullopt) << "expand while expanded does nothing";
  EXPECT_EQ(state.request(true, {10, 20, 430, 700}), (Frame{10, 20, 430, COLLAPSED_H}));
  // A page reloaded while collapsed asks again: the bar must not become the remembered frame.
  EXPECT_EQ(state.request(true, {10, 20, 430, COLLAPSED_H}), std::nullopt);
  EXPECT_TRUE(state.collapsed());
  EXPECT_EQ(state.request(false, {30, 40, 500, COLLAPSED_H}), (Frame{30, 40, 430, 700}));
  EXPECT_EQ(state.request(false, {30, 40, 430, 700}), std::nullopt);

}

TEST(WidgetHitTest, BarDragsExceptButtonsAndGear) {
  struct Case {
    const char* name;
    double x, y;
    bool collapsed;
    Hit hit;
  } cases[] = {
      {"middle of the bar", 200, 20, false, Hit::drag},
      {"bottom line of the bar", 200, 48, false, Hit::drag},
      {"just below the bar", 200, 49, false, Hit::page},
      {"window buttons zone", 71, 20, false, Hit::page},
      {"first px after the buttons", 72, 20, false, Hit::drag},
      {"gear zone", 349, 20, false, Hit::page},
      {"last px before the gear", 348, 20, false, Hit::drag},
      {"page body", 200, 300, false, Hit::page},
      {"left edge", 2, 300, false, Hit::resize_w},
      {"right edge", 428, 300, false, Hit::resize_e},
      {"top edge", 200, 1, false, Hit::resize_n},
      {"bottom right corner", 429, 679, false, Hit::resize_se},
      {"top left corner", 0, 0, false, Hit::resize_nw},
      {"collapsed: top edge drags", 200, 1, true, Hit::drag},
      {"collapsed: sides still resize", 429, 20, true, Hit::resize_e},
      // The page's hide control sits at the rail's left end: its presses must reach the page.
      {"hide control", 20, 22, false, Hit::page},
      {"hide control, collapsed", 20, 27, true, Hit::page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hit_test(c.x, c.y, 430, c.collapsed ? COLLAPSED_H : 680, c.collapsed), c.hit);
  }
}

TEST(ReloadBackoffTest, AtOnceThenDoublingWhileTheEndsComeWithinAMinute) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ReloadBackoff backoff;
  ReloadBackoff::Clock::time_point t{};
  struct Step {
    seconds after_previous;
    milliseconds wait;
  } steps[] = {
      {seconds(0), milliseconds(0)},        // the first end: at once
      {seconds(5), milliseconds(1000)},     // again within a minute
      {seconds(5), milliseconds(2000)},
      {seconds(59), milliseconds(4000)},    // still within the minute of the previous end
      {seconds(1), milliseconds(8000)},
      {seconds(1), milliseconds(16000)},
      {seconds(1), milliseconds(30000)},    // capped
      {seconds(1), milliseconds(30000)},
      {seconds(60), milliseconds(0)},       // a quiet minute starts over
      {seconds(2), milliseconds(1000)},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    t += steps[i].after_previous;
    EXPECT_EQ(backoff.on_end(t), steps[i].wait);
  }
  // However long the streak, the wait stays capped (and the doubling never overflows).
  milliseconds wait{};
  for (int i = 0; i < 100; ++i) {
    wait = backoff.on_end(t += seconds(1));
    EXPECT_GT(wait, milliseconds(0));
    EXPECT_LE(wait, milliseconds(30000));
  }
  EXPECT_EQ(wait, milliseconds(30000));
}

TEST(InstanceIdTest, OnePerConfigurationFolderAndAValidBusName) {
  const std::string a = instance_id("/home/ann/.config"), b = instance_id("/home/bob/.config");
  EXPECT_EQ(a, instance_id("/home/ann/.config"));
  EXPECT_NE(a, b);
  // A D-Bus well-known name: dot-separated elements of [A-Za-z0-9_-], none starting with a digit.
  const std::regex bus_name(R"(([A-Za-z_-][A-Za-z0-9_-]*)(\.[A-Za-z_-][A-Za-z0-9_-]*)+)");
  for (const std::string& id : {a, b, instance_id("")}) {
    EXPECT_TRUE(std::regex_match(id, bus_name)) << id;
    EXPECT_LE(id.size(), 255u);
  }
}

}  // namespace
}  // namespace halvora::shell
