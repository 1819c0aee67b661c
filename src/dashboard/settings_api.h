#pragma once
// POST /api/rules, /api/coach, /api/structure and /api/open-risk: the settings panel changes what the system enforces
// while it runs. A change is checked in full, applied to the shared Config record (the engine reads it
// per event, so the very next fill sees it), written back into config.yaml or account_rules.json, and
// followed by a push. A write failure never undoes the live change: the reply then says "saved": false.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "dashboard/http_types.h"

namespace halvora {

class Engine;

/// Whether a name is one of the machine's voices (the voice list of the voices endpoint).
using VoiceCheck = std::function<boost::asio::awaitable<bool>(std::string name)>;

/// What the settings endpoints work on; lives as long as the routes.
struct SettingsContext {
  Config& cfg;
  const Engine& engine;
  std::function<void()> push;
  /// Asked for a non-empty voice_name; when unset, only the system voice (empty name) is accepted.
  const VoiceCheck& known_voice;
};

HttpResponse api_rules(const HttpRequest& request, SettingsContext& ctx);
boost::asio::awaitable<HttpResponse> api_coach(HttpRequest request, std::shared_ptr<SettingsContext> ctx);
HttpResponse api_structure(const HttpRequest& request, SettingsContext& ctx);
/// POST /api/open-risk {"open_risk_seconds": N}: how often an open position's P&L is read (0 = off,
/// else at least MIN_OPEN_RISK_SECONDS), applied at once and written as the top-level line of config.yaml.
HttpResponse api_open_risk(const HttpRequest& request, SettingsContext& ctx);

/// Registers the settings endpoints (POST) on the table.
void add_settings_routes(RouteTable& routes, std::shared_ptr<SettingsContext> ctx);

}  // namespace halvora
