#pragma once
// What the coach's unit tests share: a scripted Messages API in memory, a dispatcher that records
// what it fires, a monotonic clock the test moves, and a capture of the coach's log.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "alerts/dispatcher.h"
#include "coach/ai_coach.h"
#include "coach/messages_client.h"
#include "engine/engine_harness.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace halvora::testing {

/// A reply object with one text block.
inline ojson text_reply(std::string text, std::string stop_reason = "end_turn") {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"content", ojson::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"stop_reason", std::move(stop_reason)}};
}

/// A reply object holding the structured nudge.
inline ojson nudge_reply(bool nudge, std::string severity, std::string voice, std::string message) {
  const ojson object = {
      {"nudge", nudge}, {"severity", std::move(severity)}, {"voice", std::move(voice)}, {"message", std::move(message)}};
  return text_reply(object.dump());
}

/// Answers each call with the next scripted step (a reply, or a throw); silent once the script is done.
class ScriptedMessages final : public MessagesApi {
 public:
  using Step = std::function<ojson()>;
  std::deque<Step> script;
  std::vector<ojson> requests;
  /// Calls never answer (until cancelled).
  bool hang = false;

  void reply(ojson r) {
    script.push_back([r = std::move(r)] { return r; });
  }

  boost::asio::awaitable<ojson> create(const ojson& request) override {
    requests.push_back(request);
    if (hang) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    if (script.empty()) co_return nudge_reply(false, "calm", "", "");
    Step step = std::move(script.front());
    script.pop_front();
    co_return step();
  }
};

/// An engine with the AI coach installed, on a scripted API, a muted dispatcher and a test clock.
struct CoachRig {
  // First, so that it goes last: an HTTPS client made on it must be gone before it.
  boost::asio::io_context io;
  Harness h;
  double now = 1000.0;  // monotonic seconds
  RecordingRunner runner;
  AlertDispatcher dispatcher{h.cfg.alerts, /*mute=*/true, runner, [this] { return now; }};
  std::vector<Alert> fired;
  std::shared_ptr<ScriptedMessages> api = std::make_shared<ScriptedMessages>();
  std::shared_ptr<AICoach> coach;

  /// On the scripted API, or on the client given.
  explicit CoachRig(ojson ai = ojson::object(), std::shared_ptr<MessagesApi> client = nullptr) {
    dispatcher.on_alert = [this](const Alert& a) { fired.push_back(a); };
    coach = std::make_shared<AICoach>(h.engine, h.cfg, dispatcher, client ? client : api, ai, [this] { return now; });
    h.engine.set_coach(coach);
  }
  CoachRig(const CoachRig&) = delete;

  /// A fill of the account reviewed directly, with the state given.
  void review_fill(Instant ts, long long account, const SessionState& state, std::vector<Alert> triggered = {}) {
    Event e = Fill{ts, ++fill_id, NQ, "Buy", 1, 100.0, account, 0};
    coach->review(e, state, triggered);
  }
  /// Lets the worker run until nothing is ready.
  void run_ready() {
    io.restart();
    io.poll();
  }
  long long fill_id = 1000;
};

}  // namespace halvora::testing
