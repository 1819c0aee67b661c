// The settings panel's bodies (rules, structure, coach) and the first-run preset (onboard), through the
// program's own route table, writing into a copy of the shipped config.yaml. The first byte picks the
// endpoint, the rest is the body. A change the reply says was saved must come back unchanged when the
// files are loaded again, as at the next start: the write-back may never leave a file the loader refuses
// or one that means something else.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.h"
#include "dashboard/control_api.h"
#include "dashboard/http_types.h"
#include "dashboard/server.h"
#include "dashboard/settings_api.h"
#include "engine/engine.h"
#include "fuzz_support.h"
#include "platform/files.h"
#include "rig.h"

using namespace halvora;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view ENDPOINTS[] = {"/api/rules", "/api/structure", "/api/coach", "/api/onboard"};

struct Rig {
  Rig() : folder(fuzz::scratch_dir() / "api"), engine(cfg), server(engine, cfg, "live", options()) {
    fs::create_directories(folder);
    shipped_text = read_file(fuzz::SHIPPED_CONFIG);
    fuzz::put_file(folder / "config.yaml", shipped_text);
    pristine = load_config(folder / "config.yaml");
    cfg = pristine;
    // The machine's voices are not asked for: one known name stands for them.
    voices = [](std::string name) -> boost::asio::awaitable<bool> { co_return name == "Samantha"; };
    add_control_routes(routes, server);
    add_settings_routes(routes, std::make_shared<SettingsContext>(SettingsContext{cfg, engine, [] {}, voices}));
  }
  UiOptions options() const {
    UiOptions o;
    o.data_dir = folder;
    return o;
  }
  // Every input starts from the shipped files and the record loaded from them.
  void restore() {
    fuzz::put_file(folder / "config.yaml", shipped_text);
    fs::remove(folder / "account_rules.json");
    cfg = pristine;
  }

  fs::path folder;
  std::string shipped_text;
  Config pristine;
  Config cfg;
  Engine engine;
  UIServer server;
  VoiceCheck voices;
  RouteTable routes;
  boost::asio::io_context io;
};

bool same_windows(const std::vector<SessionWindow>& a, const std::vector<SessionWindow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool same_zone = a[i].tz.has_value() == b[i].tz.has_value() && (!a[i].tz || a[i].tz->name() == b[i].tz->name());
    if (a[i].name != b[i].name || a[i].days != b[i].days || !(a[i].start == b[i].start) || !(a[i].end == b[i].end) ||
        !same_zone) {
      return false;
    }
  }
  return true;
}

bool same_risks(const std::vector<AccountRisk>& a, const std::vector<AccountRisk>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].match != b[i].match || a[i].start_balance != b[i].start_balance || a[i].max_drawdown != b[i].max_drawdown ||
        a[i].trailing != b[i].trailing || a[i].profit_target != b[i].profit_target) {
      return false;
    }
  }
  return true;
}

// What the next start would load must be what the program now runs with.
void check_reload(const Rig& rig) {
  Config again;
  try {
    again = load_config(rig.folder / "config.yaml");
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "saved config no longer loads: %s\n", e.what());
    __builtin_trap();
  }
  const Config& now = rig.cfg;
  const char* differs = nullptr;
  if (!(again.rules == now.rules)) differs = "rules";
  if (!same_windows(again.session_windows, now.session_windows)) differs = "session_windows";
  if (again.instruments != now.instruments) differs = "instruments";
  if (!same_risks(again.account_risks, now.account_risks)) differs = "accounts";
  if (again.tone != now.tone || again.edge != now.edge || again.opacity != now.opacity) differs = "coach";
  if (again.alerts.voice != now.alerts.voice || again.alerts.voice_name != now.alerts.voice_name) differs = "voice";
  if (again.account_rule_overrides != now.account_rule_overrides) differs = "overrides";
  if (differs) {
    std::fprintf(stderr, "saved %s differ after a reload\n", differs);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  if (size == 0) return 0;
  rig.restore();
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(ENDPOINTS[data[0] % std::size(ENDPOINTS)]);
  request.body = std::string(fuzz::as_text(data + 1, size - 1));
  const RouteTable::Match match = rig.routes.find(request.method, request.target);
  if (!match.handler) __builtin_trap();

  auto answer = boost::asio::co_spawn(rig.io, (*match.handler)(request), boost::asio::use_future);
  rig.io.restart();
  rig.io.run();
  const HttpResponse reply = answer.get();
  const auto body = nlohmann::ordered_json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) __builtin_trap();
  if (reply.status == 200 && body.value("saved", true) == true) check_reload(rig);
  return 0;
}
