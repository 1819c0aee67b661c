/*
 * Turns engine events into occasional model-written nudges, in two halves joined by a queue. On
 * the caller's side, review() records fills, filters out dull moments and queues a finished
 * context; on the other, the coroutine _run() takes one job at a time through coach_once() and
 * _read_reply() to the dispatcher. Both halves share the queue, the call count and the timers
 * without a lock, so they must stay on one loop thread. Jobs may be queued before start(), but
 * nothing is sent until it runs.
 */
#include "coach/ai_coach.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include "coach/coach_context.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace asio = boost::asio;

// A timer set to this never expires, so it serves as a signal: a wait on it ends by cancellation.
// Cancelling wakes only waits already pending, which is why the waiting loops test their condition
// before each wait.
constexpr auto WAIT_FOREVER = asio::steady_timer::time_point::max();
// The reply's text is quoted in the debug line this far, in characters.
constexpr std::size_t NON_JSON_QUOTE_CHARS = 80;

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

std::string trimmed(std::string_view text) {
  // isspace() is undefined for negative values, and bytes of non-ASCII UTF-8 text are negative
  // where char is signed.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Returns an owning copy because callers pass temporaries; a view into one would dangle.
  return std::string(text);
}

// The first `chars` characters of UTF-8 text, never cutting a character in two.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // With chars = 2 and "aéb", the loop counts "a" and the first byte of "é", skips its second
    // byte and stops at "b" with i = 3, so the whole "é" is kept.
    if (seen++ == chars) break;
  }
  return text.substr(0, i);
}

// A missing member and one of another type both give an empty string, so callers need a single
// emptiness test.
std::string text_member(const ojson& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text of the first content block of type "text"; empty when there is none.
std::string first_text_block(const ojson& reply) {
  const auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) return {};
  for (const auto& block : *content) {
    if (block.is_object() && text_member(block, "type") == "text") return text_member(block, "text");
  }
  // The empty text then fails to parse in _read_reply(), so a reply without text ends as non-JSON
  // and raises no alert.
  return {};
}

}  // namespace

// Each field starts at its default and is replaced only by a value of the right type, so one bad
// entry leaves the others in force.
CoachSettings CoachSettings::from(const ojson& ai) {
  CoachSettings s;
  s.persona = std::string(DEFAULT_PERSONA);
  if (!ai.is_object()) return s;
  if (auto model = text_member(ai, "model"); !model.empty()) s.model = model;
  if (auto persona = text_member(ai, "persona"); !persona.empty()) s.persona = persona;
  if (auto it = ai.find("min_seconds_between"); it != ai.end() && it->is_number()) {
    const double gap = it->get<double>();
    // A gap of zero or less is accepted and turns the spacing off, since the elapsed time is then
    // never below it.
    if (std::isfinite(gap)) s.min_gap_s = gap;
  }
  if (auto it = ai.find("max_per_session"); it != ai.end() && it->is_number()) {
    const double max = it->get<double>();
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined. 2.9 becomes 2, and -3 becomes 0, which allows no calls at all.
    if (std::isfinite(max)) s.max_per_session = static_cast<long long>(std::clamp(std::floor(max), 0.0, 1e12));
  }
  return s;
}

AICoach::AICoach(const Engine& engine, const Config& cfg, AlertDispatcher& dispatcher,
                 std::shared_ptr<MessagesApi> client, const ojson& ai, MonotonicClock clock)
    : engine_(engine),
      cfg_(cfg),
      dispatcher_(dispatcher),
      client_(std::move(client)),
      settings_(CoachSettings::from(ai)),
      clock_(std::move(clock)),
      log_(get_logger("kestrin.ai")) {}

AICoach::~AICoach() = default;

std::vector<Alert> AICoach::review(const Event& event, const SessionState& state,
                                   const std::vector<Alert>& triggered) {
  const long long account_id = event_account_id(event);
  // Fills are stored before any check can return, so a later review also shows the fills that were
  // not worth one themselves.
  auto& fills = recent_fills_[account_id];
  if (const auto* fill = std::get_if<Fill>(&event)) {
    fills.push_back(*fill);
    if (fills.size() > COACH_RECENT_FILLS) fills.pop_front();
  }
  if (!_is_interesting(event, state, triggered)) return {};
  // Counts calls made, not jobs waiting. With a maximum of 20 and 19 made, two accounts can both
  // queue here; _run() sends the first and drops the second.
  if (calls_made_ >= settings_.max_per_session) return {};
  const double now = clock_();
  // The gap runs on the monotonic clock, not on the fills' time stamps.
  if (auto last = last_call_.find(account_id);
      last != last_call_.end() && now - last->second < settings_.min_gap_s) {
    return {};
  }
  ojson context = coach_context(engine_, event, state, triggered, fills, history);
  if (queue_.size() >= COACH_QUEUE_MAX) {
    log_->debug("AI coach queue full — dropping review");
    return {};
  }
  queue_.push_back(CoachJob{account_id, std::move(context)});
  // The gap starts when a review is queued, not when its call is made, and a review dropped by a
  // full queue does not start it. With a gap of 60, one queued at second 100 blocks second 159 but
  // not 160.
  last_call_[account_id] = now;
  // The timer does not exist before start(); jobs queued until then are found by the worker's
  // first look at the queue.
  if (wake_) wake_->cancel();
  return {};
}

bool AICoach::_is_interesting(const Event& event, const SessionState& state,
                              const std::vector<Alert>& triggered) const {
  if (!triggered.empty()) return true;
  const auto* fill = std::get_if<Fill>(&event);
  if (fill == nullptr) return false;
  if (state.consecutive_losses >= 1) return true;
  if (state.cooldown_until && fill->ts < *state.cooldown_until) return true;
  const double limit = engine_.rules_for(state).daily_loss_limit;
  // With a limit of 500, a fill qualifies from a realized loss of 250 on. A limit of zero or less
  // disables this test.
  return limit > 0 && state.realized_pnl < 0 && -state.realized_pnl >= limit / 2;
}

void AICoach::start(asio::any_io_executor ex) {
  if (running_) return;
  wake_ = std::make_unique<asio::steady_timer>(ex, WAIT_FOREVER);
  worker_done_ = std::make_unique<asio::steady_timer>(ex, WAIT_FOREVER);
  running_ = true;
  stopping_ = false;
  log_->info("AI coach active (model={})", settings_.model);
  // The slot lets cancel_.emit() reach whatever the coroutine is awaiting. The completion handler
  // runs however the worker ends and captures this, so the object must still exist then.
  asio::co_spawn(ex, _run(), asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const boost::system::system_error& e) {
                       if (!is_cancellation(e)) log_->error("AI coach worker ended: {}", e.what());
                     } catch (const std::exception& e) {
                       log_->error("AI coach worker ended: {}", e.what());
                     } catch (...) {
                       log_->error("AI coach worker ended by an unknown error");
                     }
                   }
                   running_ = false;
                   worker_done_->cancel();
                 }));
}

asio::awaitable<void> AICoach::stop() {
  queue_.clear();
  if (!running_) co_return;
  stopping_ = true;
  // Ends a call in flight. stopping_ is already set, so a worker that was merely waiting wakes to
  // an empty queue and returns.
  cancel_.emit(asio::cancellation_type::terminal);
  wake_->cancel();
  while (running_) co_await worker_done_->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> AICoach::_run() {
  for (;;) {
    while (queue_.empty()) {
      if (stopping_) co_return;
      // review() and stop() cancel this wait to wake the worker.
      co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The job is moved into the coroutine's own frame because coach_once() holds its context by
    // reference while suspended, and stop() may clear the queue meanwhile.
    CoachJob job = std::move(queue_.front());
    queue_.pop_front();
    // Reviews queued before the run's last call was made must not pass the maximum.
    if (calls_made_ >= settings_.max_per_session) {
      log_->debug("AI coach call limit reached — dropping queued review");
      continue;
    }
    try {
      co_await coach_once(job.account_id, job.context);
    } catch (const boost::system::system_error& e) {
      // Cancellation must leave the loop to end the worker; other failures caught here cost only
      // this job.
      if (is_cancellation(e)) throw;
      log_->error("AI coach call failed: {}", e.what());
    } catch (const std::exception& e) {
      log_->error("AI coach call failed: {}", e.what());
    }
  }
}

asio::awaitable<void> AICoach::coach_once(long long account_id, const ojson& context) {
  ++calls_made_;  // a failed call counts too
  // Built now, so a tone changed from the dashboard applies to this very call.
  const ojson request =
      coach_request(settings_.model, coach_system_prompt(settings_.persona, cfg_.tone), context);
  const ojson reply = co_await client_->create(request);
  if (auto alert = _read_reply(account_id, reply)) dispatcher_.fire(*alert);
}

std::optional<Alert> AICoach::_read_reply(long long account_id, const ojson& reply) const {
  if (text_member(reply, "stop_reason") == "refusal") {
    log_->debug("AI coach declined (refusal)");
    return std::nullopt;
  }
  const std::string text = first_text_block(reply);
  // With exceptions turned off, bad text yields a discarded value, which is handled as a quiet
  // ending.
  const ojson data = ojson::parse(text, nullptr, false);
  if (data.is_discarded()) {
    log_->debug("AI coach returned non-JSON: {}", first_chars(text, NON_JSON_QUOTE_CHARS));
    return std::nullopt;
  }
  if (!data.is_object()) throw MessagesError("the reply's text is JSON but not an object");
  // Only the JSON value true asks for a nudge; the string "true" or the number 1 does not.
  if (const auto nudge = data.find("nudge"); nudge == data.end() || *nudge != true) return std::nullopt;

  Alert alert;
  alert.key = "coach:" + std::to_string(account_id);
  const std::string severity = text_member(data, "severity");
  // An unknown or missing severity falls back to the mildest level instead of losing the nudge.
  alert.severity = severity == "urgent" || severity == "critical" ? severity : "calm";
  alert.rule = "Coach";
  alert.account = engine_.account_name(account_id);
  const std::string message = trimmed(text_member(data, "message"));
  const bool multi = engine_.accounts.size() > 1 || engine_.states.size() > 1;
  alert.message = multi && !message.empty() ? "[" + alert.account + "] " + message : message;
  // Like the engine's call-outs, the spoken line never carries the account prefix.
  alert.voice = trimmed(text_member(data, "voice"));
  // Uses the message without its prefix: for account "Sim1", "[Sim1] Step back" is shown and "Step
  // back" is spoken. An empty message gets no prefix, so the next check can still recognize a
  // nudge with nothing to say.
  if (alert.voice.empty()) alert.voice = message;
  if (alert.voice.empty() && alert.message.empty()) return std::nullopt;
  return alert;
}

}  // namespace halvora
