/*
 * Keeps one live stream with the broker: it authorizes, subscribes, then passes a first snapshot
 * and the changes after it to the caller's sinks. run() opens the connection and runs a read loop
 * and a write loop side by side until one of them ends. Requests go into outbox_, which only the
 * write loop empties, so two writes do not overlap; cancelling the wake_ timer makes it look at
 * once. Replies are matched by request id, first the authorization and then the subscription it
 * sets off. Changes that arrive before the subscription is answered wait in held_.
 */
#include "live/user_feed.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "live/day_snapshot.h"
#include "live/tradovate.h"
#include "net/wss.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.tradovate");
  return logger;
}

const json& member(const json& obj, const char* key) {
  // A lasting null to refer to, so lookups can be chained through missing parts. Otherwise the
  // result points into obj, which must outlive it.
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The broker's own words on a refusal, cut short for a log line.
std::string refusal_text(const json& reply) {
  const json& d = member(reply, "d");
  std::string text = d.is_string() ? d.get<std::string>() : d.is_null() ? std::string() : d.dump();
  if (text.size() > 160) text.resize(160);
  return text;
}

asio::awaitable<bool> cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// The first character gives the kind and the rest is its content: c[1000,"bye"] is a close with
// code 1000 and reason "bye". An "o" or "h" with anything after it, or a list that does not parse,
// returns the frame as it was constructed.
FeedFrame read_feed_frame(std::string_view text) {
  FeedFrame frame;
  if (text.empty()) return frame;
  const char kind = text.front();
  const std::string_view rest = text.substr(1);
  if (kind == 'o' && rest.empty()) {
    frame.kind = FeedFrame::Kind::open;
  } else if (kind == 'h' && rest.empty()) {
    frame.kind = FeedFrame::Kind::heartbeat;
  } else if (kind == 'a') {
    json messages = json::parse(rest, nullptr, false);
    if (messages.is_array()) {
      frame.kind = FeedFrame::Kind::messages;
      frame.messages = std::move(messages);
    }
  } else if (kind == 'c') {
    const json close = json::parse(rest, nullptr, false);
    if (close.is_array()) {
      frame.kind = FeedFrame::Kind::close;
      if (!close.empty() && close[0].is_number_integer()) frame.close_code = close[0].get<long long>();
      if (close.size() > 1 && close[1].is_string()) frame.close_reason = close[1].get<std::string>();
    }
  }
  return frame;
}

std::string feed_request(std::string_view endpoint, long long id, std::string_view query, std::string_view body) {
  // Four lines, of which the third stays even when empty: an authorization with id 2 is
  // "authorize", "2", a blank line and the token.
  return fmt::format("{}\n{}\n{}\n{}", endpoint, id, query, body);
}

json sync_snapshot(const json& sync) {
  if (!sync.is_object()) throw std::runtime_error("the broker's first stream reply is not an object");
  json snapshot = day_snapshot(member(sync, "accounts"), member(sync, "positions"), member(sync, "cashBalances"),
                               member(sync, "fills"), member(sync, "orders"), member(sync, "contracts"));
  // The broker's own limits and margin levels of the accounts, when the reply carries them.
  snapshot["userAccountAutoLiqs"] = of_known_accounts(snapshot["accounts"], member(sync, "userAccountAutoLiqs"));
  // Both lists are matched against the accounts of the finished snapshot, so day_snapshot has to
  // run first.
  snapshot["marginSnapshots"] = of_known_accounts(snapshot["accounts"], member(sync, "marginSnapshots"));
  return snapshot;
}

UserFeed::UserFeed(std::string url, Timing timing) : url_(std::move(url)), timing_(timing) {}

UserFeed::~UserFeed() = default;

void UserFeed::_send(std::string text) {
  outbox_.push_back(std::move(text));
  // Ends the write loop's wait early. If that loop is busy writing, there is no wait to cancel,
  // and it looks at outbox_ again before it next sleeps.
  if (wake_) wake_->cancel();
}

void UserFeed::reauthorize(const std::string& token) {
  token_ = token;  // before the stream opens, the first authorization takes it
  if (!conn_ || !opened_) return;
  // The new id replaces the old one, so a late reply to an earlier authorization no longer counts
  // as the answer.
  authorize_id_ = next_id_++;
  _send(feed_request("authorize", authorize_id_, "", token_));
}

// The progress marks and request ids are not reset here, so each stream needs a fresh UserFeed.
asio::awaitable<std::string> UserFeed::run(std::string token, long long user_id, Sinks sinks) {
  const auto ex = co_await asio::this_coro::executor;
  token_ = std::move(token);
  user_id_ = user_id;
  sinks_ = std::move(sinks);
  conn_ = co_await net::WssConnection::open(
      ex, url_, std::chrono::duration_cast<std::chrono::milliseconds>(seconds(timing_.open_deadline_s)));
  wake_.emplace(ex);
  // Clears both on every way out, including an exception, so that a later reauthorize() only
  // stores the token. The group below finishes after both loops have ended, so neither still uses
  // them.
  struct Drop {
    UserFeed& f;
    ~Drop() {
      f.conn_.reset();
      f.wake_.reset();
    }
  } drop{*this};
  // Set before the loops start, because the write loop measures silence and heartbeats from these
  // times at once.
  last_frame_ = Clock::now();
  next_heartbeat_ = last_frame_ + seconds(timing_.heartbeat_s);

  // Whichever side ends first, with a reason or an error, ends the stream and cancels the other.
  auto [order, read_error, read_reason, write_error, write_reason] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, _read_loop(), asio::deferred),
                                                       asio::co_spawn(ex, _write_loop(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Checked first, since stopping run() from outside makes the loops fail too, and the caller
  // should see a cancellation and not one loop's error.
  if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  // order[0] is the index of the loop that ended first, 0 for the reader. The other loop's error
  // is ignored, as it normally just reflects being cancelled.
  const bool reader_first = order[0] == 0;
  if (reader_first && read_error) std::rethrow_exception(read_error);
  if (!reader_first && write_error) std::rethrow_exception(write_error);
  co_return reader_first ? std::move(read_reason) : std::move(write_reason);
}

asio::awaitable<std::string> UserFeed::_read_loop() {
  for (;;) {
    std::optional<std::string> text = co_await conn_->read();
    if (!text) co_return "the broker closed the stream";
    // Any frame counts as a sign of life, even one that cannot be read.
    last_frame_ = Clock::now();
    FeedFrame frame = read_feed_frame(*text);
    switch (frame.kind) {
      case FeedFrame::Kind::open:
        // A repeated open frame must not send a second authorization.
        if (!opened_) {
          opened_ = true;
          authorize_id_ = next_id_++;
          _send(feed_request("authorize", authorize_id_, "", token_));
        }
        break;
      case FeedFrame::Kind::heartbeat:
        break;
      case FeedFrame::Kind::close:
        co_return fmt::format("the broker closed the stream ({} {})", frame.close_code, frame.close_reason);
      case FeedFrame::Kind::unknown:
        log()->debug("stream: unreadable frame ignored: {:.80}", *text);
        break;
      case FeedFrame::Kind::messages:
        for (auto& m : frame.messages) {
          // A message with an "i" and no "e" is a reply to a request; the rest are treated as
          // events.
          if (m.is_object() && m.contains("i") && !m.contains("e")) {
            if (auto reason = co_await _answer(m)) co_return *reason;
            continue;
          }
          const json& e = member(m, "e");
          // Tested before the synced_ check, so a shutdown ends the stream at once and is not put
          // aside with the held changes.
          if (e == "shutdown") {
            const json& d = member(m, "d");
            const json& why = member(d, "reasonCode");
            std::string reason = why.is_string() ? why.get<std::string>() : d.dump();
            co_return fmt::format("the broker sent shutdown ({})", reason);
          }
          if (!synced_) {
            held_.push_back(std::move(m));
            continue;
          }
          // Awaited one at a time, so the sink gets changes in the order they came and the next
          // frame is read only when it is done.
          co_await sinks_.message(std::move(m));
        }
        break;
    }
    if (synced_ && sinks_.alive) sinks_.alive();
  }
}

// Returns nothing to carry on or a reason to end the stream quietly; a failure the caller must
// tell apart is thrown.
asio::awaitable<std::optional<std::string>> UserFeed::_answer(const json& reply) {
  const json& id_value = member(reply, "i");
  const long long id = id_value.is_number_integer() ? id_value.get<long long>() : -1;
  const json& s = member(reply, "s");
  // A missing status becomes 0 and so counts as not accepted.
  const long long status = s.is_number_integer() ? s.get<long long>() : 0;
  const json& d = member(reply, "d");

  if (id == authorize_id_) {
    // sync_id_ is set once the first authorization is accepted, so from then on an authorization
    // reply belongs to a renewed token.
    const bool renewal = sync_id_ >= 0;
    if (renewal && status != 200) {
      // The poll's own renewal vouches for the token; a fresh stream is the cure, not a sign-in.
      co_return fmt::format("the broker did not take the renewed token on the stream ({})", status);
    }
    if (status == 429) throw RateLimited(0);
    if (status == 401 || status == 403) {
      const std::string why = refusal_text(reply).empty() ? std::string("access denied") : refusal_text(reply);
      throw AuthError("Tradovate refused the session token on the live stream (" + why +
                      ") — grab a fresh one and connect again.");
    }
    // Looked at before the status, so that a ticket does not pass for an acceptance and set off
    // the subscription.
    if (d.is_object() && d.contains("p-ticket")) {
      // A throttle ticket: the stream waits it out while the poll carries on.
      const bool captcha = member(d, "p-captcha") == json(true);
      // A captcha waits an hour, since a short pause does not solve it. Otherwise a p-time of 12
      // gives 12 s and a missing one 5 s.
      const double wait = captcha ? 3600.0 : static_cast<double>(whole_of(d, "p-time").value_or(5));
      throw RateLimited(std::max(0.0, wait));
    }
    if (status != 200) {
      throw std::runtime_error(fmt::format("the broker answered the stream's authorization with {}", status));
    }
    // Only the first acceptance subscribes; a renewed token leaves the running subscription alone.
    if (sync_id_ < 0) {
      sync_id_ = next_id_++;
      _send(feed_request("user/syncrequest", sync_id_, "", json{{"users", json::array({user_id_})}}.dump()));
    }
    co_return std::nullopt;
  }
  if (id == sync_id_ && !synced_) {
    if (status != 200) {
      throw std::runtime_error(
          fmt::format("the broker refused the stream's subscription ({} {})", status, refusal_text(reply)));
    }
    co_await sinks_.snapshot(sync_snapshot(d));
    synced_ = true;
    // Changes that came before the first reply count only now, after the day they belong to.
    while (!held_.empty()) {
      // The read loop is itself waiting on this call, so held_ cannot grow while it drains, and
      // newer changes stay behind the held ones.
      json m = std::move(held_.front());
      held_.pop_front();
      co_await sinks_.message(std::move(m));
    }
    co_return std::nullopt;
  }
  if (status != 200) log()->debug("stream: request {} answered {}: {}", id, status, refusal_text(reply));
  co_return std::nullopt;
}

asio::awaitable<std::string> UserFeed::_write_loop() {
  for (;;) {
    while (!outbox_.empty()) {
      std::string text = std::move(outbox_.front());
      outbox_.pop_front();
      co_await conn_->write(std::move(text));
    }
    const auto now = Clock::now();
    // Worked out afresh each round, because the read loop moves last_frame_ on with every frame.
    const auto silent_until = last_frame_ + seconds(timing_.silence_s);
    if (now >= silent_until) {
      conn_->close();
      co_return fmt::format("no frame from the broker for {:g}s", timing_.silence_s);
    }
    if (now >= next_heartbeat_) {
      // Counted from now and not from the missed time, so a delay does not cause a burst of
      // heartbeats.
      next_heartbeat_ = now + seconds(timing_.heartbeat_s);
      co_await conn_->write("[]");
      // Starts over because a request may have been queued during the write.
      continue;
    }
    // Sleeps to the nearer deadline: a heartbeat due in 2 s beats a silence limit 7 s away. If
    // frames came meanwhile, the next round just moves the limit.
    wake_->expires_at(std::min(next_heartbeat_, silent_until));
    // as_tuple hands back the error instead of throwing, so the cancel in _send is a plain
    // wake-up. The check below then picks out a real cancellation of the stream.
    co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace halvora
