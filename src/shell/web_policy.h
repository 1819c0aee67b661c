#pragma once
// Which pages the shell's web views serve and answer, the bridge the widget's page gets, and the
// tray item's title: all plain text rules, so they are tested without a display.

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace halvora::shell {

/// The name under which the page finds the widget bridge, and the event that says it is there.
inline constexpr std::string_view BRIDGE_NAME = "halvoraBridge";
inline constexpr std::string_view BRIDGE_READY_EVENT = "halvora-bridge-ready";
/// What the widget's page may ask of the window, and nothing else.
inline constexpr std::array<std::string_view, 6> BRIDGE_OPS = {
    "open_tradovate_login", "silent_reconnect", "bring_to_front", "set_opacity", "set_collapsed", "hide_widget"};
/// The script-message channel behind both bridges.
inline constexpr std::string_view MESSAGE_CHANNEL = "halvora";

/// The port in a dashboard address ("http://127.0.0.1:4741/?compact"), or 4741 when it names none.
int port_of_url(std::string_view url);

/// Whether `uri` is a page of this dashboard: http, host 127.0.0.1, exactly this port.
bool is_dashboard_uri(std::string_view uri, int port);

/// Whether `uri` is an https page on `domain` or one of its subdomains (the broker's web login).
bool is_https_page_of(std::string_view uri, std::string_view domain);

/// The host part of an https address; nothing when `url` is not one.
std::optional<std::string> https_host(std::string_view url);

/// The script, run at document start in the widget's top frame, that defines window.halvoraBridge
/// with the operations of BRIDGE_OPS (each a promise of the host's reply) and fires "halvora-bridge-ready".
std::string widget_bridge_script();

/// One bridge call as the page posts it: {"op": name, "args": [...]}.
struct BridgeCall {
  std::string op;
  nlohmann::json args = nlohmann::json::array();
};

/// Reads a posted call; nothing when it is not an object with a text "op" and an array "args".
std::optional<BridgeCall> parse_bridge_call(std::string_view text);

/// Window alpha for an opacity in percent: percent ÷ 100, kept within 0.3 and 1.0; nothing when the
/// argument is not a finite number.
std::optional<double> opacity_alpha(const nlohmann::json& percent);

/// The truth of a page value as the page's own language sees it (0, "", null and false are false).
bool page_truthy(const nlohmann::json& value);

/// The tray item's title for a dashboard state and P&L label: the state's glyph, then two spaces
/// and the label when there is one.
std::string tray_title(std::string_view state, std::string_view label);

/// The title before any state arrives.
inline constexpr std::string_view TRAY_INITIAL_TITLE = "◆ Halvora";

/// The tray item's icons in the hicolor theme: the product icon, and its variants for a day at or
/// near its loss limit and for a dashboard that is not connected (drawn from the same picture).
inline constexpr std::string_view TRAY_ICON = "halvora";
inline constexpr std::string_view TRAY_ICON_BREACH = "halvora-breach";
inline constexpr std::string_view TRAY_ICON_NOT_CONNECTED = "halvora-offline";

/// The icon for a dashboard state: the breach variant when critical (90 % of the daily loss limit or
/// more, the breach included), the not-connected one while waiting or connecting, else the product's.
std::string_view tray_icon(std::string_view state);

/// What the item shows for a state and P&L label: the label's title, the icon, and the text panels
/// show on hovering (the item's title; it names the product even when the label does not).
struct TrayLook {
  std::string title;
  std::string tooltip;
  std::string_view icon;
  bool operator==(const TrayLook&) const = default;
};
TrayLook tray_look(std::string_view state, std::string_view label);

/// The folder a panel is given to find the item's icons for the executable `exe`: a build folder's
/// own theme (<exe folder>/icons) or an install prefix's (<exe folder>/../share/icons), whichever holds
/// the variants; nothing when neither does (the desktop's installed theme is searched as usual).
std::optional<std::filesystem::path> tray_icon_theme_path(const std::filesystem::path& exe);

/// The tray's look across the item's installation. The dashboard hands a state over only when it
/// changes, possibly before the item exists (a replay's one "replay"): the latest pair is kept and
/// shown at installation. Any thread.
class TrayTitleKeeper {
 public:
  /// Records the pair; the look to show now once installed, else nothing.
  std::optional<TrayLook> offer(std::string state, std::string label);
  /// Marks the item installed; the look to show first.
  TrayLook install();

 private:
  std::mutex mu_;
  bool installed_ = false;
  std::optional<std::pair<std::string, std::string>> latest_;
};

}  // namespace halvora::shell
