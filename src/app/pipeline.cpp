#include "app/pipeline.h"

#include "platform/log.h"

namespace halvora {

// Wired up as the pipeline's pieces land.
boost::asio::awaitable<void> main_live(Config&, bool, std::optional<int>) {
  get_logger("kestrin.live")->info("live mode is not wired yet");
  co_return;
}

boost::asio::awaitable<void> main_replay(Config&, std::filesystem::path fixture, double, bool,
                                         std::optional<int>, bool) {
  get_logger("kestrin.replay")->info("replay of {} is not wired yet", fixture.string());
  co_return;
}

}  // namespace halvora
