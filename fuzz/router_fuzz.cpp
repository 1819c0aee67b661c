// The router's intake: broker snapshots and pushed messages, through the engine into the dashboard's
// state message. A snapshot goes in twice (the first only seeds) by both the replay and the live road;
// an array is a run of pushed messages. Callers survive std::exception; nothing else may leave.
// The state message's text form must match the dumped tree byte for byte, as the pages rely on.

#include "alerts/dispatcher.h"
#include "broker/router.h"
#include "dashboard/server.h"
#include "dashboard/state.h"
#include "engine/engine.h"
#include "fuzz_support.h"
#include "rig.h"

using namespace halvora;
using json = nlohmann::json;

namespace {

using fuzz::survive;

void check_state_text(UIServer& server, AlertDispatcher& dispatcher) {
  const StateSources sources{.engine = server.engine(),
                             .cfg = server.config(),
                             .mode = server.mode(),
                             .dispatcher = &dispatcher,
                             .alerts = server.alerts(),
                             .fills = server.fills(),
                             .sim_ts = server.now(),
                             .wall_now = server.now(),
                             .conn_state = "replay",
                             .history = &server.history()};
  std::optional<std::string> tree, text;
  try {
    tree = snapshot(sources).dump();
  } catch (const json::type_error&) {
  }
  try {
    text = snapshot_text(sources);
  } catch (const json::type_error&) {
  }
  if (tree != text) __builtin_trap();
}

void feed(const json& input, bool live) {
  static Config cfg = fuzz::shipped_config();
  static AlertDispatcher dispatcher(cfg.alerts, /*mute=*/true);
  Engine engine(cfg);
  UIServer server(engine, cfg, "replay");
  server.dispatcher = &dispatcher;
  server.menubar = [](const std::string&, const std::string&) {};
  dispatcher.on_alert = [&server](const Alert& alert) { server.note_alert(alert); };
  Router router(engine, dispatcher, &server);

  if (input.is_array()) {
    for (const auto& item : input) survive([&] { router.handle_message(item); });
  } else if (input.is_object() && input.contains("e")) {
    survive([&] { router.handle_message(input); });
  } else {
    for (int pass = 0; pass < 2; ++pass) {
      survive([&] { live ? router.handle_live_snapshot(input) : router.handle_snapshot(input); });
    }
  }
  survive([&] { server.push(); });
  check_state_text(server, dispatcher);
  dispatcher.on_alert = nullptr;
  dispatcher.drop_queued();
  dispatcher.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json input = fuzz::parse_or_discard(fuzz::as_text(data, size));
  if (input.is_discarded()) return 0;
  feed(input, false);
  if (!input.is_array() && !(input.is_object() && input.contains("e"))) feed(input, true);
  return 0;
}
