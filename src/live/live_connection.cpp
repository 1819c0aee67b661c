#include "live/live_connection.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/chrono.h>

#include "broker/router.h"
#include "broker/ui_sink.h"
#include "config/env_file.h"
#include "engine/engine.h"
#include "live/day_snapshot.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("kestrin.live");
  return logger;
}

constexpr const char* CONNECT_TEXT = "Connect from the panel to go live.";
constexpr const char* RECONNECTING_TEXT = "reconnecting…";
constexpr const char* NOT_A_TOKEN_TEXT = "That doesn't look like a Tradovate access token (should start with eyJ).";
constexpr std::string_view TOKEN_NAME = "TRADOVATE_ACCESS_TOKEN";

// One reading of a line for the loader and for both rewrites: "export NAME=..." is an assignment
// too, and "export TRADOVATE_ACCESS_TOKEN=..." a token line.
bool is_token_line(std::string_view line) {
  const EnvLine read = read_env_line(line);
  return read.kind == EnvLine::Kind::assignment && read.name == TOKEN_NAME;
}

// What saving a token keeps besides the new token line: comments and assignments, in their order.
bool is_kept_on_save(std::string_view line) {
  const auto kind = read_env_line(line).kind;
  return kind == EnvLine::Kind::comment || kind == EnvLine::Kind::assignment;
}

std::vector<std::string> read_lines(const fs::path& path) {
  const std::string text = read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  // The file holds the broker token: readable by its owner only, even for a moment.
  write_file_atomic(path, text, fs::perms::owner_read | fs::perms::owner_write);
}

// Waits until `flag` is set (by whoever cancels the timer after setting it). A cancellation of the
// waiting coroutine ends the wait with operation_aborted.
asio::awaitable<void> wait_flag(asio::steady_timer& timer, const bool& flag) {
  while (!flag) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<bool> cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

LiveConnection::LiveConnection(Config& cfg, Router& router, fs::path env_path, LiveClock& clock,
                               net::ClientOptions client_options)
    : cfg_(cfg),
      router_(router),
      env_path_(std::move(env_path)),
      clock_(clock),
      client_options_(std::move(client_options)),
      token_mode_(!cfg.creds.access_token.empty()) {}

bool LiveConnection::has_creds() const {
  if (need_token_) return false;
  if (!cfg_.creds.access_token.empty()) return true;
  return !token_mode_ && !cfg_.creds.username.empty() && !cfg_.creds.sec.empty();
}

std::optional<std::string> LiveConnection::submit_token(std::string_view token) {
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.remove_prefix(1);
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.remove_suffix(1);
  while (!token.empty() && token.front() == '"') token.remove_prefix(1);
  while (!token.empty() && token.back() == '"') token.remove_suffix(1);
  if (!token.starts_with("eyJ")) return NOT_A_TOKEN_TEXT;
  // A token is one unbroken word; a line break would write extra lines into the env file and a
  // header of its own into every request.
  for (char c : token) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return NOT_A_TOKEN_TEXT;
  }
  token_mode_ = true;
  need_token_ = false;
  cfg_.creds.access_token = std::string(token);
  ++token_seq_;
  _persist_token(cfg_.creds.access_token);
  new_token_ = true;
  if (new_token_timer_) new_token_timer_->cancel();
  return std::nullopt;
}

void LiveConnection::log_out() {
  cfg_.creds.access_token.clear();
  need_token_ = true;
  ++token_seq_;
  tried_seq_ = token_seq_;
  _forget_token();
  _set("waiting_token", "Signed out.");
  log()->info("signed out — token cleared");
  if (attempt_running_) {
    logout_requested_ = true;
    if (logout_timer_) logout_timer_->cancel();
  }
  _push();
}

void LiveConnection::_persist_token(const std::string& token) {
  try {
    std::vector<std::string> kept;
    if (fs::exists(env_path_)) {
      for (auto& line : read_lines(env_path_)) {
        if (!is_token_line(line) && is_kept_on_save(line)) kept.push_back(std::move(line));
      }
    }
    kept.push_back(std::string(TOKEN_NAME) + "=" + token);
    write_lines(env_path_, kept);
    log()->info("token saved to {}", env_path_.filename().string());
  } catch (const std::exception& e) {
    log()->warn("could not persist token to .env: {}", e.what());
  }
}

void LiveConnection::_forget_token() {
  try {
    if (!fs::exists(env_path_)) return;
    std::vector<std::string> kept;
    for (auto& line : read_lines(env_path_)) {
      if (!is_token_line(line)) kept.push_back(std::move(line));
    }
    write_lines(env_path_, kept);
  } catch (const std::exception& e) {
    log()->warn("could not clear token from .env: {}", e.what());
  }
}

void LiveConnection::_reject(const std::string& detail) {
  if (token_seq_ != tried_seq_ && !cfg_.creds.access_token.empty()) {
    log()->info("auth rejected, but a newer token is pending — trying that");
    _set("connecting", "reconnecting with your new token…");
    need_token_ = false;
    _push();
    return;
  }
  _set("rejected", detail);
  cfg_.creds.access_token.clear();
  need_token_ = true;
  _push();
}

void LiveConnection::_set(std::string status, std::string detail) {
  status_ = std::move(status);
  detail_ = std::move(detail);
}

void LiveConnection::_push() {
  if (router_.ui) router_.ui->push();
}

asio::awaitable<void> LiveConnection::_wait_new_token() { co_await wait_flag(*new_token_timer_, new_token_); }

asio::awaitable<void> LiveConnection::_wait_logout() { co_await wait_flag(*logout_timer_, logout_requested_); }

asio::awaitable<void> LiveConnection::run() {
  const auto ex = co_await asio::this_coro::executor;
  new_token_timer_.emplace(ex);
  logout_timer_.emplace(ex);
  poll_wake_timer_.emplace(ex);
  risk_wake_timer_.emplace(ex);
  // Every fill after the first snapshot has its account's open P&L read at once; the hook lives
  // exactly as long as this run.
  router_.on_fill = [this](long long account_id) { _note_fill(account_id); };
  // The timers belong to this run's loop: let go of them when the run ends, since the connection
  // may outlive that loop.
  struct DropTimers {
    LiveConnection& c;
    ~DropTimers() {
      c.router_.on_fill = nullptr;
      c.new_token_timer_.reset();
      c.logout_timer_.reset();
      c.poll_wake_timer_.reset();
      c.risk_wake_timer_.reset();
    }
  } drop_timers{*this};
  for (;;) {
    while (!has_creds()) {
      _set("waiting_token", CONNECT_TEXT);
      _push();
      new_token_ = false;
      co_await _wait_new_token();
    }
    if (last_attempt_) {
      const double since = clock_.monotonic() - *last_attempt_;
      if (since < MIN_ATTEMPT_SPACING_S) co_await clock_.sleep(MIN_ATTEMPT_SPACING_S - since);
      // A sign-out during that wait leaves nothing to log in with (the API-key credentials are not
      // used again after one); a token pasted during it is the one this attempt tries.
      if (!has_creds()) continue;
    }
    tried_seq_ = token_seq_;
    last_attempt_ = clock_.monotonic();
    _set("connecting", "");
    _push();

    double pause = 0;
    std::exception_ptr failure;
    try {
      pause = co_await _attempt();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (co_await cancelled()) std::rethrow_exception(failure);
      log()->warn("live connection error: {} — retrying in 10s", what_of(failure));
      _set("connecting", RECONNECTING_TEXT);
      _push();
      pause = LOGIN_RETRY_S;
    }
    if (pause > 0) co_await clock_.sleep(pause);
  }
}

asio::awaitable<double> LiveConnection::_attempt() {
  TradovateClient client(cfg_, clock_, client_options_);
  co_await client.enter();
  struct Leave {
    TradovateClient& c;
    ~Leave() { c.leave(); }
  } leave{client};

  const auto ex = co_await asio::this_coro::executor;
  // From here on a sign-out ends the attempt at once, whether it is still logging in or polling.
  logout_requested_ = false;
  attempt_running_ = true;
  struct AttemptDone {
    bool& running;
    ~AttemptDone() { running = false; }
  } attempt_done{attempt_running_};

  // The login and a sign-out race. A sign-out while the login is under way abandons it, whatever the
  // broker answers later: the trader may already have pasted a token for another account, and the
  // old one must never show as "connected" (nor a late refusal of it as "rejected").
  auto [login_order, login_failure, login_logout_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, client.authenticate(), asio::deferred),
                                                       asio::co_spawn(ex, _wait_logout(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  if (login_order[0] == 1 && !login_logout_error) co_return _signed_out();
  if (login_failure) {
    try {
      std::rethrow_exception(login_failure);
    } catch (const AuthError& e) {
      log()->warn("auth rejected: {}", e.what());
      _reject(e.what());
      co_return 0.0;
    } catch (const std::exception& e) {
      log()->warn("auth error: {} — retrying in 10s", e.what());
    }
    _set("connecting", RECONNECTING_TEXT);
    _push();
    co_return LOGIN_RETRY_S;
  }

  const std::string uid = client.user_id ? std::to_string(*client.user_id) : "None";
  _set("connected", "userId " + uid);
  _push();
  log()->info("live: connected to Tradovate (userId {})", uid);

  auto on_snapshot = [this](const nlohmann::json& snapshot) { router_.handle_live_snapshot(snapshot); };
  auto interval = [this] { return streaming_ ? reconcile_interval : poll_interval; };
  auto wait = [this](double seconds) { return _poll_wait(seconds); };
  streaming_ = false;
  stream_down_reason_ = cfg_.feed == "stream" ? "still connecting" : "";
  struct StreamDone {
    LiveConnection& c;
    ~StreamDone() {
      c.streaming_ = false;
      c.stream_down_reason_.clear();
    }
  } stream_done{*this};
  // The poll, the renewal, the stream, the open-risk reader and a sign-out race; whichever ends first
  // cancels the others. The stream and the reader end only on a refusal: their other failures are
  // retried inside them while the poll goes on.
  auto [order, poll_error, renew_error, logout_error, stream_error, risk_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, client.poll_rest(on_snapshot, interval, wait), asio::deferred),
          asio::co_spawn(ex, client.renew_token_loop(), asio::deferred),
          asio::co_spawn(ex, _wait_logout(), asio::deferred),
          asio::co_spawn(ex, _stream_loop(client), asio::deferred),
          asio::co_spawn(ex, _open_risk_loop(client), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);

  if (order[0] == 2 && !logout_error) co_return _signed_out();
  const std::exception_ptr errors[] = {poll_error, renew_error, logout_error, stream_error, risk_error};
  std::exception_ptr ended = errors[order[0]];
  if (!ended) ended = std::make_exception_ptr(std::runtime_error("the live feed stopped"));
  try {
    std::rethrow_exception(ended);
  } catch (const AuthError& e) {
    log()->warn("live auth lost: {}", e.what());
    _reject(e.what());
    co_return 0.0;
  } catch (const std::exception& e) {
    log()->warn("poll error: {} — will retry", e.what());
  }
  _set("connecting", RECONNECTING_TEXT);
  _push();
  co_return POLL_RETRY_S;
}

double LiveConnection::_signed_out() {
  logout_requested_ = false;
  log()->info("live connection closed (signed out)");
  return 0.0;
}

std::string LiveConnection::feed() const {
  if (status_ != "connected") return "";
  return streaming_ ? "stream" : "poll";
}

asio::awaitable<void> LiveConnection::_poll_wait(double seconds) {
  using namespace asio::experimental::awaitable_operators;
  if (!poll_soon_) co_await (clock_.sleep(seconds) || wait_flag(*poll_wake_timer_, poll_soon_));
  poll_soon_ = false;
}

void LiveConnection::_stream_down(const std::string& reason, double retry_in) {
  const bool was_up = streaming_;
  streaming_ = false;
  stream_down_reason_ = reason;
  log()->warn("stream down: {} — polling every {:g}s, retrying the stream in {:g}s", reason, poll_interval,
              retry_in);
  if (was_up) {
    // Whatever the stream may have missed is read at once, and then every poll interval.
    poll_soon_ = true;
    if (poll_wake_timer_) poll_wake_timer_->cancel();
  }
  _push();
}

asio::awaitable<void> LiveConnection::_stream_loop(TradovateClient& client) {
  if (cfg_.feed != "stream") {
    // Polling was chosen: no socket is ever opened; this waits until the attempt ends.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return;
  }
  double backoff = 1.0;
  for (;;) {
    UserFeed feed(cfg_.ws_url(), stream_timing);
    client.on_token_renewed = [&feed](const std::string& token) { feed.reauthorize(token); };
    struct Unhook {
      TradovateClient& c;
      ~Unhook() { c.on_token_renewed = nullptr; }
    } unhook{client};
    UserFeed::Sinks sinks{
        .snapshot = [this, &client](nlohmann::json snapshot) { return _stream_snapshot(client, std::move(snapshot)); },
        .message = [this, &client](nlohmann::json message) { return _stream_message(client, std::move(message)); },
        .alive =
            [this] {
              if (router_.ui) router_.ui->note_sync();
            },
    };
    std::string reason;
    std::optional<double> limited;
    std::exception_ptr failure;
    try {
      const std::string token = client.access_token.value_or(cfg_.creds.access_token);
      const long long user_id = client.user_id.value_or(0);
      reason = co_await feed.run(token, user_id, std::move(sinks));
    } catch (const AuthError&) {
      throw;  // refused like a REST login: the trader is asked for a token
    } catch (const RateLimited& e) {
      reason = "rate limited by the broker";
      limited = e.retry_after;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (co_await cancelled()) std::rethrow_exception(failure);
      reason = what_of(failure);
    }
    // A stream that stayed up a good while is tried again soon; one the broker keeps ending at once
    // (a shutdown right after the first reply, say) backs off like one that never opened.
    if (feed.synced() && clock_.monotonic() - stream_up_since_ >= STREAM_RETRY_MAX_S) backoff = 1.0;
    const double pause = std::max(limited.value_or(0.0), backoff);
    backoff = std::min(backoff * 2, STREAM_RETRY_MAX_S);
    _stream_down(reason, pause);
    co_await clock_.sleep(pause);
  }
}

void LiveConnection::_note_fill(long long account_id) {
  if (!attempt_running_ || !(cfg_.open_risk_seconds > 0)) return;
  fill_reads_.insert(account_id);
  risk_soon_ = true;
  if (risk_wake_timer_) risk_wake_timer_->cancel();
}

asio::awaitable<void> LiveConnection::_open_risk_wait(double seconds) {
  using namespace asio::experimental::awaitable_operators;
  if (!risk_soon_) co_await (clock_.sleep(seconds) || wait_flag(*risk_wake_timer_, risk_soon_));
  risk_soon_ = false;
}

asio::awaitable<void> LiveConnection::_open_risk_loop(TradovateClient& client) {
  fill_reads_.clear();
  risk_soon_ = false;
  std::optional<double> last_round;  // monotonic seconds of the last round over the open accounts
  std::optional<double> backoff;     // set while the broker throttles the reads
  for (;;) {
    // Read afresh every time: the trader may change it from the settings panel at any moment.
    const double every = cfg_.open_risk_seconds;
    if (!(every > 0)) {
      fill_reads_.clear();  // off means no read at all, not even after a fill
      last_round.reset();
      co_await _open_risk_wait(OPEN_RISK_RECHECK_S);
      continue;
    }
    std::vector<long long> due(fill_reads_.begin(), fill_reads_.end());
    fill_reads_.clear();
    const double now = clock_.monotonic();
    if (!last_round || now - *last_round >= every) {
      last_round = now;
      // A flat account costs no request: only the ones holding a position are read.
      for (const SessionState& s : router_.engine.states) {
        if (s.account_id > 0 && s.has_open_position() &&
            std::find(due.begin(), due.end(), s.account_id) == due.end()) {
          due.push_back(s.account_id);
        }
      }
    }
    for (long long account_id : due) {
      const std::optional<double> limited = co_await _read_open_risk(client, account_id);
      if (!limited) {
        backoff.reset();
        continue;
      }
      // Only these reads wait: the poll and the stream carry on at their own pace.
      const double wait = std::max(*limited, backoff.value_or(every));
      backoff = std::min(backoff.value_or(every) * 2, std::max(TradovateClient::BACKOFF_CAP_S, every));
      log()->warn("open P&L reads rate-limited by the broker — backing off {:.0f}s", wait);
      co_await clock_.sleep(wait);
      last_round.reset();  // then a full round at once
      break;
    }
    const double next = last_round ? *last_round + every - clock_.monotonic() : 0.0;
    co_await _open_risk_wait(std::clamp(next, 0.0, OPEN_RISK_RECHECK_S));
  }
}

asio::awaitable<std::optional<double>> LiveConnection::_read_open_risk(TradovateClient& client, long long account_id) {
  std::optional<double> limited;
  std::exception_ptr failure;
  try {
    nlohmann::json entity = co_await client.cash_balance_snapshot(account_id);
    entity["accountId"] = account_id;
    entity["timestamp"] = fmt::format("{:%FT%T}Z", clock_.utc_now());
    router_.handle_live_message(
        {{"e", "props"},
         {"d", {{"entityType", "cashBalanceSnapshot"}, {"eventType", "Updated"}, {"entity", std::move(entity)}}}});
    if (risk_failing_.erase(account_id) > 0) {
      log()->info("open P&L read for {} works again", router_.engine.account_name(account_id));
    }
  } catch (const AuthError&) {
    throw;  // refused like any other read: the trader is asked for a token
  } catch (const RateLimited& e) {
    limited = e.retry_after;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (co_await cancelled()) std::rethrow_exception(failure);
    const std::string name = router_.engine.account_name(account_id);
    if (risk_failing_.insert(account_id).second) {
      log()->warn("open P&L read failed for {}: {}", name, what_of(failure));
    } else {
      log()->debug("open P&L read failed for {}: {}", name, what_of(failure));
    }
  }
  co_return limited;
}

asio::awaitable<void> LiveConnection::_stream_snapshot(TradovateClient& client, nlohmann::json snapshot) {
  client.learn_contracts(snapshot["contracts"]);
  co_await client.name_contracts(snapshot);
  router_.handle_live_snapshot(snapshot);
  streaming_ = true;
  stream_up_since_ = clock_.monotonic();
  stream_down_reason_.clear();
  log()->info("live: streaming from Tradovate — fills are judged as they arrive");
  _push();
}

asio::awaitable<void> LiveConnection::_stream_message(TradovateClient& client, nlohmann::json message) {
  nlohmann::json* entity = nullptr;
  std::string type;
  if (message.is_object() && message.value("e", std::string()) == "props") {
    auto d = message.find("d");
    if (d != message.end() && d->is_object()) {
      if (auto t = d->find("entityType"); t != d->end() && t->is_string()) type = t->get<std::string>();
      if (auto e = d->find("entity"); e != d->end() && e->is_object()) entity = &*e;
    }
  }
  if (entity != nullptr) {
    if (type == "contract") client.learn_contracts(nlohmann::json::array({*entity}));
    if (type == "position") fill_in_net_price(*entity);
    std::optional<long long> id;
    if (type == "fill" || type == "position") id = whole_of(*entity, "contractId");
    if (id && !client.knows_contract(*id)) {
      // A contract first traded today: named before its fill is judged, so that its point value applies.
      std::string name = std::to_string(*id);
      std::exception_ptr failure;
      try {
        name = co_await client.contract_name(*id);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (co_await cancelled()) std::rethrow_exception(failure);
        log()->warn("could not name contract {}: {}", *id, what_of(failure));
      }
      const nlohmann::json named = {{"e", "props"},
                                    {"d", {{"entityType", "contract"}, {"entity", {{"id", *id}, {"name", name}}}}}};
      router_.handle_live_message(named);
    }
  }
  router_.handle_live_message(message);
}

}  // namespace halvora
