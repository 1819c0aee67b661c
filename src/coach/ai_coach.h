#pragma once
// The AI coach: the optional advisory layer behind the deterministic checks. review() never waits:
// it picks the moments worth a look, snapshots the context and queues it; a worker on the event loop
// then asks the Messages API for at most one short nudge and fires it through the dispatcher like a
// rule alert (rule "Coach").

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "alerts/dispatcher.h"
#include "coach/coach_prompt.h"
#include "coach/messages_client.h"
#include "engine/engine.h"

namespace spdlog {
class logger;
}

namespace halvora {

class SessionHistory;

/// Reviews waiting for the worker at most; a full queue drops new ones.
inline constexpr std::size_t COACH_QUEUE_MAX = 8;
/// Fills remembered per account for the context.
inline constexpr std::size_t COACH_RECENT_FILLS = 8;

/// The `ai` section's settings as the coach uses them (defaults for missing or unusable values).
struct CoachSettings {
  std::string model{DEFAULT_COACH_MODEL};
  double min_gap_s = 60;
  long long max_per_session = 20;
  std::string persona;  // the base persona: the configured one, else the default

  static CoachSettings from(const ojson& ai);
};

/// One queued review: the account and its context as it was when queued.
struct CoachJob {
  long long account_id = 0;
  ojson context;
};

/// Lives on the event loop's thread; every member is called from it. stop() before destroying it
/// once started (or let the loop die first). The engine, configuration and dispatcher must outlive it.
class AICoach final : public CoachLayer {
 public:
  AICoach(const Engine& engine, const Config& cfg, AlertDispatcher& dispatcher, std::shared_ptr<MessagesApi> client,
          const ojson& ai, MonotonicClock clock = steady_seconds);
  ~AICoach() override;

  /// Remembers a fill, and queues a review of an interesting moment unless the run's calls are used
  /// up, the account's gap has not passed or the queue is full. Always returns no alerts.
  std::vector<Alert> review(const Event& event, const SessionState& state,
                            const std::vector<Alert>& triggered) override;
  /// Starts the worker on the executor's loop and logs "AI coach active (model=...)".
  void start(boost::asio::any_io_executor ex) override;
  /// Drops the queued reviews, abandons a call in flight and waits until the worker has ended.
  boost::asio::awaitable<void> stop() override;

  /// One call for a review: the request, the reply read, the nudge fired. Throws on a failed call.
  boost::asio::awaitable<void> coach_once(long long account_id, const ojson& context);

  /// The dashboard's history, for the days before today; may stay null.
  const SessionHistory* history = nullptr;

  const CoachSettings& settings() const { return settings_; }
  long long calls_made() const { return calls_made_; }
  const std::deque<CoachJob>& queued() const { return queue_; }
  bool running() const { return running_; }

 private:
  bool _is_interesting(const Event& event, const SessionState& state, const std::vector<Alert>& triggered) const;
  boost::asio::awaitable<void> _run();
  /// The nudge a reply object asks for, or nothing; logs the quiet endings at debug.
  std::optional<Alert> _read_reply(long long account_id, const ojson& reply) const;

  const Engine& engine_;
  const Config& cfg_;
  AlertDispatcher& dispatcher_;
  std::shared_ptr<MessagesApi> client_;
  CoachSettings settings_;
  MonotonicClock clock_;
  std::shared_ptr<spdlog::logger> log_;

  std::deque<CoachJob> queue_;
  std::unordered_map<long long, std::deque<Fill>> recent_fills_;
  std::unordered_map<long long, double> last_call_;  // monotonic seconds of the last queued review
  long long calls_made_ = 0;

  // The worker sleeps on `wake_` until review() or stop() cancels the wait; stop() sleeps on
  // `worker_done_` until the worker's completion handler cancels it.
  std::unique_ptr<boost::asio::steady_timer> wake_;
  std::unique_ptr<boost::asio::steady_timer> worker_done_;
  boost::asio::cancellation_signal cancel_;
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace halvora
