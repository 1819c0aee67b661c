/*
 * Works out the widget's frames, press zones, reload waits and instance name from plain values,
 * with no window needed. Geometry text is checked strictly on the way in, so a parsed frame can be
 * converted to the toolkit's integers. Two classes keep state between calls, the collapse record
 * and the reload back-off, and their answers depend on the order of the calls.
 */
#include "shell/widget_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace halvora::shell {
namespace {

// Far beyond any desktop, small enough that every value fits the toolkit's int.
constexpr double MAX_COORD = 1e6;
constexpr double MAX_SIDE = 1e5;

// Throws with the key's name in the message, so the warning in the log can say which value spoiled
// the file.
double number_at(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw std::runtime_error(std::string("no \"") + key + "\"");
  if (!it->is_number()) throw std::runtime_error(std::string("\"") + key + "\" is not a number");
  const double v = it->get<double>();
  if (!std::isfinite(v)) throw std::runtime_error(std::string("\"") + key + "\" is not finite");
  return v;
}

}  // namespace

Frame parse_geometry(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    // Syntax errors, and numbers too large for a double (out_of_range), both mean an unusable file.
    throw std::runtime_error("not JSON");
  }
  if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  // Braced initializers run left to right, so with several bad keys the first in x, y, w, h order
  // is the one reported.
  Frame f{number_at(doc, "x"), number_at(doc, "y"), number_at(doc, "w"), number_at(doc, "h")};
  if (std::fabs(f.x) > MAX_COORD || std::fabs(f.y) > MAX_COORD) throw std::runtime_error("position out of range");
  if (f.w < MIN_W || f.h < MIN_H) throw std::runtime_error("size below the minimum");
  if (f.w > MAX_SIDE || f.h > MAX_SIDE) throw std::runtime_error("size out of range");
  return f;
}

std::string format_geometry(const Frame& frame) {
  nlohmann::ordered_json doc;
  doc["x"] = frame.x;
  doc["y"] = frame.y;
  doc["w"] = frame.w;
  doc["h"] = frame.h;
  return doc.dump();
}

bool geometry_worth_saving(const Frame& frame, bool collapsed) {
  return !collapsed && frame.w >= SAVE_MIN_SIDE && frame.h >= SAVE_MIN_SIDE;
}

bool position_accepted(double x, double y, const std::vector<Screen>& screens) {
  for (const Screen& s : screens) {
    // For a 1920x1080 screen at the origin this accepts x from -200 to 1870 and y from -200 to
    // 1030.
    if (s.x - 200 <= x && x <= s.x + s.w - 50 && s.y - 200 <= y && y <= s.y + s.h - 50) return true;
  }
  return false;
}

Frame first_placement(const Screen& monitor, double w, double h) {
  return {monitor.x + FIRST_PLACEMENT_INSET, monitor.y + FIRST_PLACEMENT_INSET, w, h};
}

std::optional<Frame> CollapseState::request(bool collapse, const Frame& current) {
  if (collapse == collapsed_) return std::nullopt;
  collapsed_ = collapse;
  if (collapse) {
    // Remembered only on a real change: a repeated collapse returned above, so the bar's own 54 px
    // never replaces the expanded height.
    saved_ = current;
    return Frame{current.x, current.y, current.w, COLLAPSED_H};
  }
  // Only the size comes from the remembered frame. The position is the current one, so a bar
  // dragged elsewhere expands where it now lies.
  const double w = saved_ ? saved_->w : current.w;
  const double h = saved_ ? saved_->h : DEFAULT_H;
  return Frame{current.x, current.y, w, h};
}

Hit hit_test(double x, double y, double w, double h, bool collapsed) {
  const bool left = x < RESIZE_BORDER, right = x >= w - RESIZE_BORDER;
  // While collapsed the bar's height is fixed: its top and bottom edges drag instead.
  const bool top = !collapsed && y < RESIZE_BORDER, bottom = !collapsed && y >= h - RESIZE_BORDER;
  // Corners are tested before plain edges, which would otherwise claim them.
  if (top && left) return Hit::resize_nw;
  if (top && right) return Hit::resize_ne;
  if (bottom && left) return Hit::resize_sw;
  if (bottom && right) return Hit::resize_se;
  if (top) return Hit::resize_n;
  if (bottom) return Hit::resize_s;
  if (left) return Hit::resize_w;
  if (right) return Hit::resize_e;
  // In a 430-wide window this spans x from 72 to 348. The edges were tested first, so while
  // expanded the top 6 px resize and don't drag.
  if (y <= DRAG_BAR_HEIGHT && x >= TRAFFIC_LIGHT_WIDTH && x <= w - GEAR_HIT_WIDTH) return Hit::drag;
  return Hit::page;
}

std::chrono::milliseconds ReloadBackoff::on_end(Clock::time_point now) {
  // An end exactly 60 s after the previous one no longer counts as quick.
  const bool quick = last_end_ && now - *last_end_ < QUIET;
  last_end_ = now;
  quick_ends_ = quick ? quick_ends_ + 1 : 0;
  if (quick_ends_ == 0) return std::chrono::milliseconds(0);
  // 1 s doubled per quick end; the shift is bounded before it could overflow.
  const auto wait = std::chrono::seconds(1LL << std::min(quick_ends_ - 1, 16));
  // Ends at 0, 5 and 12 s give waits of 0, 1 and 2 s. The sixth quick end in a row would give 32 s
  // and is cut to 30.
  return std::min<std::chrono::milliseconds>(wait, LONGEST);
}

std::string instance_id(std::string_view config_home) {
  // FNV-1a: stable across runs and builds, which std::hash does not promise.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Reading the bytes as unsigned keeps those above 0x7f from being sign-extended into the upper
  // bits of the hash.
  for (unsigned char c : config_home) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // The u keeps the last element from starting with a digit, which D-Bus names don't allow; the
  // hash is padded to 16 hex digits.
  return fmt::format("app.halvora.Halvora.u{:016x}", h);
}

}  // namespace halvora::shell
