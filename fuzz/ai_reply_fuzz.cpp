// The AI service's answer: the first byte picks the HTTP status, the rest is the body. An answer that
// is not a reply is a MessagesError whose text never carries the key; a reply is read by the coach,
// which fires at most one nudge and never throws anything but MessagesError.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "alerts/dispatcher.h"
#include "coach/ai_coach.h"
#include "coach/messages_client.h"
#include "engine/engine.h"
#include "fuzz_support.h"
#include "rig.h"

using namespace halvora;

namespace {

constexpr int STATUSES[] = {200, 201, 400, 401, 429, 500, 529, 302};
const std::string KEY = "sk-ant-fuzz-0123456789abcdef";

// Answers every call with the reply it was handed.
class CannedApi final : public MessagesApi {
 public:
  boost::asio::awaitable<ojson> create(const ojson&) override { co_return reply; }
  ojson reply;
};

struct Rig {
  Rig() : cfg(fuzz::shipped_config()), dispatcher(cfg.alerts, /*mute=*/true), engine(cfg) {
    api = std::make_shared<CannedApi>();
    coach = std::make_unique<AICoach>(engine, cfg, dispatcher, api, ojson::object());
    engine.accounts.insert_or_assign(17, "Eval A");
  }
  Config cfg;
  AlertDispatcher dispatcher;
  Engine engine;
  std::shared_ptr<CannedApi> api;
  std::unique_ptr<AICoach> coach;
  boost::asio::io_context io;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  if (size == 0) return 0;
  const int status = STATUSES[data[0] % std::size(STATUSES)];
  const std::string body(fuzz::as_text(data + 1, size - 1));
  try {
    rig.api->reply = read_messages_answer(status, body, KEY);
  } catch (const MessagesError& e) {
    if (std::string_view(e.what()).find(KEY) != std::string_view::npos) __builtin_trap();
    return 0;
  }

  std::size_t fired = 0;
  rig.dispatcher.on_alert = [&fired](const Alert& alert) {
    ++fired;
    if (alert.rule != "Coach" || (alert.voice.empty() && alert.message.empty())) __builtin_trap();
  };
  const ojson context = {{"account", "Eval A"}, {"day_pnl", -120.0}};
  auto done = boost::asio::co_spawn(rig.io, rig.coach->coach_once(17, context), boost::asio::use_future);
  rig.io.restart();
  rig.io.run();
  try {
    done.get();
  } catch (const MessagesError&) {
  }
  if (fired > 1) __builtin_trap();
  rig.dispatcher.on_alert = nullptr;
  rig.dispatcher.drop_queued();
  rig.dispatcher.reset();
  return 0;
}
