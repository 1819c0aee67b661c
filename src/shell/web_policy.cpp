/*
 * Turns addresses, posted bridge messages and dashboard states into plain answers the window code
 * can act on. The address checks share one strict parser, so text that is not a complete URI gets
 * a refusal or the default port. Tray looks are built in one place from a state and label, and
 * TrayTitleKeeper alone holds data between calls: it stores pairs under a mutex and hands out
 * looks once installed.
 */
#include "shell/web_policy.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/url/parse.hpp>

namespace halvora::shell {
namespace {

constexpr int DEFAULT_PORT = 4741;

// The view returned points into `text`, so the caller's buffer must outlive it. A relative
// reference fails because it has no scheme.
std::optional<boost::urls::url_view> parse_absolute(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

int port_of_url(std::string_view url) {
  auto u = parse_absolute(url);
  if (!u || !u->has_port() || u->port().empty()) return DEFAULT_PORT;
  const auto n = u->port_number();
  // port_number() gives 0 for a value beyond 16 bits too, so ":99999" also ends at 4741.
  return n == 0 ? DEFAULT_PORT : n;
}

bool is_dashboard_uri(std::string_view uri, int port) {
  auto u = parse_absolute(uri);
  if (!u || u->scheme() != "http" || u->has_userinfo()) return false;
  // The port must be written out. `port > 0` keeps an unreadable port, which reads as 0, from
  // matching a `port` of 0.
  return u->host_type() == boost::urls::host_type::ipv4 && u->encoded_host() == "127.0.0.1" && u->has_port() &&
         u->port_number() == port && port > 0;
}

std::optional<std::string> https_host(std::string_view url) {
  auto u = parse_absolute(url);
  if (!u || u->scheme() != "https" || u->has_userinfo() || u->encoded_host().empty()) return std::nullopt;
  std::string host(u->encoded_host());
  // Host names ignore case, and the comparison in is_https_page_of() is exact.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// `domain` must be given in lower case, since only the host is folded.
bool is_https_page_of(std::string_view uri, std::string_view domain) {
  auto host = https_host(uri);
  if (!host || domain.empty()) return false;
  if (*host == domain) return true;
  // The dot keeps look-alike endings out: for "example.com", "login.example.com" has '.' at index
  // 17 - 11 - 1 = 5, while "notexample.com" has 't' at index 2. The size test comes first so that
  // the index cannot wrap below zero.
  return host->size() > domain.size() && host->ends_with(domain) && (*host)[host->size() - domain.size() - 1] == '.';
}

std::string widget_bridge_script() {
  std::string ops;
  // Names are quoted without escaping, so an operation name must not hold a quote or backslash.
  for (std::string_view op : BRIDGE_OPS) ops += (ops.empty() ? "'" : ", '") + std::string(op) + "'";
  // The channel, object and event names are spelled out in the script and must stay in step with
  // the header's constants. The ready event waits for the parsed document, so listeners added by
  // the page's own scripts hear it.
  std::string script = R"JS((function () {
  if (window.top !== window || window.halvoraBridge) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvora;
  if (!channel) return;
  function call(op, args) {
    return channel.postMessage(JSON.stringify({op: op, args: Array.prototype.slice.call(args)}));
  }
  var bridge = {};
  [@OPS@].forEach(function (op) {
    bridge[op] = function () { return call(op, arguments); };
  });
  Object.freeze(bridge);
  Object.defineProperty(window, 'halvoraBridge', {value: bridge, writable: false, configurable: false});
  function ready() { window.dispatchEvent(new Event('halvora-bridge-ready')); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, {once: true});
  else ready();
})();)JS";
  script.replace(script.find("@OPS@"), 5, ops);
  return script;
}

std::optional<BridgeCall> parse_bridge_call(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Malformed JSON comes back as a discarded value instead of an exception, and is refused here
  // too.
  if (!doc.is_object()) return std::nullopt;
  auto op = doc.find("op");
  if (op == doc.end() || !op->is_string()) return std::nullopt;
  BridgeCall call{op->get<std::string>()};
  // A call without "args" keeps the empty array.
  if (auto args = doc.find("args"); args != doc.end()) {
    if (!args->is_array()) return std::nullopt;
    call.args = *args;
  }
  return call;
}

std::optional<double> opacity_alpha(const nlohmann::json& percent) {
  if (!percent.is_number()) return std::nullopt;
  const double p = percent.get<double>();
  // Tested before clamping, because a NaN would pass through std::clamp unchanged.
  if (!std::isfinite(p)) return std::nullopt;
  // 85 gives 0.85, 10 is raised to 0.3 and 250 is cut to 1.0.
  return std::clamp(p / 100.0, 0.3, 1.0);
}

bool page_truthy(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double d = value.get<double>();
    return d != 0 && !std::isnan(d);
  }
  if (value.is_string()) return !value.get<std::string>().empty();
  // Arrays and objects count as true even when empty, as in JavaScript.
  return !value.is_null();
}

std::string tray_title(std::string_view state, std::string_view label) {
  std::string glyph;
  if (state == "waiting") glyph = "◇ Halvora";
  else if (state == "connecting") glyph = "◈ Halvora";
  else if (state == "connected" || state == "calm" || state == "warning" || state == "critical") glyph = "◆";
  else if (state == "replay") glyph = "◇ demo";
  else glyph = std::string(TRAY_INITIAL_TITLE);
  if (label.empty()) return glyph;
  std::string title = glyph + "  " + std::string(label);
  // Trims spaces around the label's end, so a label of blanks leaves the bare glyph; "calm" with
  // "+$120" gives "◆  +$120".
  const auto first = title.find_first_not_of(' ');
  const auto last = title.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : title.substr(first, last - first + 1);
}

std::string_view tray_icon(std::string_view state) {
  if (state == "critical") return TRAY_ICON_BREACH;
  if (state == "waiting" || state == "connecting") return TRAY_ICON_NOT_CONNECTED;
  return TRAY_ICON;
}

TrayLook tray_look(std::string_view state, std::string_view label) {
  TrayLook look{tray_title(state, label), {}, tray_icon(state)};
  // "◇ demo" becomes "Halvora ◇ demo", while "◇ Halvora" stays as it is.
  look.tooltip = look.title.find("Halvora") != std::string::npos ? look.title : "Halvora " + look.title;
  return look;
}

std::optional<std::filesystem::path> tray_icon_theme_path(const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  const fs::path folder = exe.parent_path();
  for (const fs::path& candidate : {folder / "icons", folder.parent_path() / "share" / "icons"}) {
    std::error_code ec;
    // The breach icon alone stands for the whole set, so it must ship with the others.
    const fs::path variant = candidate / "hicolor" / "scalable" / "apps" / (std::string(TRAY_ICON_BREACH) + ".svg");
    if (fs::is_regular_file(variant, ec)) return candidate;
  }
  return std::nullopt;
}

// One lock covers the flag and the pair, so a state offered during installation is either picked
// up by install() or returned here.
std::optional<TrayLook> TrayTitleKeeper::offer(std::string state, std::string label) {
  std::lock_guard lock(mu_);
  latest_ = std::make_pair(std::move(state), std::move(label));
  if (!installed_) return std::nullopt;
  return tray_look(latest_->first, latest_->second);
}

TrayLook TrayTitleKeeper::install() {
  std::lock_guard lock(mu_);
  installed_ = true;
  // With nothing offered yet, the empty pair gives "◆ Halvora" and the product icon.
  return latest_ ? tray_look(latest_->first, latest_->second) : tray_look("", "");
}

}  // namespace halvora::shell
