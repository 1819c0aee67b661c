// The broker's stream as it arrives: one frame of its framing, read; each message in it taken as the
// stream's first reply (the day's snapshot) and through the router's live road, as the live connection
// does. Callers survive std::exception; nothing else may leave.

#include "alerts/dispatcher.h"
#include "broker/router.h"
#include "dashboard/server.h"
#include "engine/engine.h"
#include "fuzz_support.h"
#include "live/user_feed.h"
#include "rig.h"

using namespace halvora;
using json = nlohmann::json;

namespace {

using fuzz::survive;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FeedFrame frame = read_feed_frame(fuzz::as_text(data, size));
  if (frame.kind != FeedFrame::Kind::messages) return 0;

  static Config cfg = fuzz::shipped_config();
  static AlertDispatcher dispatcher(cfg.alerts, /*mute=*/true);
  Engine engine(cfg);
  UIServer server(engine, cfg, "live");
  server.dispatcher = &dispatcher;
  server.menubar = [](const std::string&, const std::string&) {};
  dispatcher.on_alert = [&server](const Alert& alert) { server.note_alert(alert); };
  Router router(engine, dispatcher, &server);
  for (const auto& m : frame.messages) {
    if (m.is_object() && m.contains("d")) survive([&] { router.handle_live_snapshot(sync_snapshot(m["d"])); });
    survive([&] { router.handle_live_message(m); });
  }
  survive([&] { server.push(); });
  dispatcher.on_alert = nullptr;
  dispatcher.drop_queued();
  dispatcher.reset();
  return 0;
}
