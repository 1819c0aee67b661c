/*
 * Carries one broker session over HTTPS, from login through token renewal to a repeating poll.
 * enter() has to come first, then authenticate(), because every later request sends the
 * access_token it sets. The renewal loop replaces that token in place, so the next request picks
 * up the new one. Each poll round takes the accounts from a cache or the broker, reads the day's
 * lists in parallel, adds contract names from a shared id-to-name map and passes the result to a
 * callback. RateLimited is the one failure the poll absorbs by waiting; others leave it and reach
 * the caller.
 */
#include "live/tradovate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include "events/events.h"
#include "live/day_snapshot.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/numbers.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

const std::shared_ptr<spdlog::logger>& log() {
  // A function-local static, so the logger is fetched at the first log call and not during static
  // initialisation.
  static const auto logger = get_logger("kestrin.tradovate");
  return logger;
}

constexpr const char* CAPTCHA_TEXT = "Tradovate requires a captcha — log in via the Trader UI once, then retry.";
constexpr const char* SESSION_REJECTED_TEXT =
    "Session token was rejected. Tokens expire ~90 min after login — grab a fresh one and connect again.";

class SystemLiveClock final : public LiveClock {
 public:
  double monotonic() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  Instant utc_now() const override { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }
  asio::awaitable<void> sleep(double seconds) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A negative wait becomes zero. With 0.0 as the first argument of max, a NaN also ends up as
    // zero.
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds))));
    // use_awaitable turns an error code into an exception, so a cancelled sleep throws
    // operation_aborted and ends the loop that was waiting.
    co_await timer.async_wait(asio::use_awaitable);
  }
};

bool is_2xx(int status) { return status >= 200 && status < 300; }

// A text value of the answer, or nothing when absent, null or empty.
std::optional<std::string> text_of(const json& obj, const char* key) {
  // find gives end() on a value that is not an object, so such a value also yields nothing.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // A value that is not text is passed on in its JSON form: the number 12 becomes "12".
  std::string s = it->is_string() ? it->get<std::string>() : it->dump();
  if (s.empty()) return std::nullopt;
  return s;
}

std::string expiry_text(const std::optional<Instant>& t) {
  if (!t) return "None";
  return date::format("%F %T+00:00", std::chrono::floor<std::chrono::seconds>(*t));
}

// Whether a login or token check was answered by the broker itself (an acceptance or a refusal),
// rather than cut short by an outage. A 4xx is the broker refusing this request (bad credentials,
// a token it will not take, a path it will not serve): trying again with the same credentials only
// earns a captcha. A time-out (408), a throttle (429) or a server error (5xx) says nothing about the
// credentials, so those are ordinary failures that the connection retries.
bool is_answer_status(int status) {
  if (is_2xx(status)) return true;
  // A status outside both ranges, such as a 302 redirect, also counts as an ordinary failure.
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

// Reads the header as a plain number of seconds. "30" gives 30, while an HTTP date gives 0, which
// leaves the length of the wait to the poll's own backoff.
double retry_after_of(const net::Response& answer) {
  const auto header = answer.header("Retry-After");
  if (!header) return 0.0;
  const std::string& s = *header;
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return 0.0;
  const char* begin = s.c_str() + first;
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  const auto last = s.find_last_not_of(" \t");
  // The number must reach up to the last character that is not blank: " 30 " passes, "30s" does
  // not. strtod also accepts "inf", hence the check for a finite value.
  if (end != s.c_str() + last + 1 || !std::isfinite(v) || v < 0) return 0.0;
  return v;
}

// Shortens to at most n bytes without splitting a UTF-8 character. It steps back while the first
// dropped byte is a continuation byte: "aé" is three bytes, so a limit of 2 lands inside the é and
// the result is "a".
std::string cut(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// The empty accounts list is the mark by which poll_rest tells that there is nothing to hand on.
json empty_snapshot() {
  return json{{"accounts", json::array()}, {"positions", json::array()}, {"cashBalances", json::array()},
              {"fills", json::array()},    {"orders", json::array()},    {"contracts", json::array()},
              {"trade_date", nullptr}};
}

}  // namespace

LiveClock& system_live_clock() {
  static SystemLiveClock clock;
  return clock;
}

RateLimited::RateLimited(double retry_after_s)
    : std::runtime_error(fmt::format("rate limited (429), retry after {}s", retry_after_s)), retry_after(retry_after_s) {}

TradovateClient::TradovateClient(Config& cfg, LiveClock& clock, net::ClientOptions options)
    : cfg_(cfg), clock_(clock), options_(std::move(options)) {}

TradovateClient::~TradovateClient() = default;

asio::awaitable<void> TradovateClient::enter() {
  session_ = std::make_unique<net::HttpsClient>(co_await asio::this_coro::executor, options_);
}

void TradovateClient::leave() {
  // After this session_ is null, so a second call does nothing and a further request throws in
  // _send.
  if (session_) session_->close();
  session_.reset();
}

asio::awaitable<net::Response> TradovateClient::_send(net::Request request) {
  if (!session_) throw std::logic_error("the broker client is used outside its session");
  co_return co_await session_->send(std::move(request));
}

// Callers pass a null for a missing field, so absent, null and empty all mean that no expiry is
// known. Any other non-text value throws rather than passing for no expiry.
std::optional<Instant> TradovateClient::_parse_iso(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw std::runtime_error("not an ISO 8601 date-time: " + value.dump());
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return parse_ts(text);
}

json TradovateClient::_read_json(const net::Response& answer) {
  // With an empty object the callers' lookups simply find nothing, and they report the missing
  // token themselves.
  if (answer.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  json parsed;
  try {
    parsed = json::parse(answer.body);
  } catch (const json::exception&) {
    throw AuthError(fmt::format(
        "Tradovate returned a non-JSON response (HTTP {}). The token was likely rejected — grab a fresh one.",
        answer.status));
  }
  // Callers use contains() and value(), and value() throws on anything but an object. A list [1]
  // therefore becomes {"_raw": [1]}.
  if (!parsed.is_object()) return json{{"_raw", std::move(parsed)}};
  return parsed;
}

asio::awaitable<void> TradovateClient::authenticate() {
  if (!cfg_.creds.access_token.empty()) {
    // Remembered so that the renewal loop can tell whether the configuration still holds this
    // token or one pasted since.
    creds_token_ = cfg_.creds.access_token;
    co_await _bootstrap_from_token(cfg_.creds.access_token);
    co_return;
  }
  const auto& c = cfg_.creds;
  json body = {{"name", c.username}, {"password", c.password}, {"appId", c.app_id}, {"appVersion", c.app_version},
               {"cid", c.cid},       {"sec", c.sec},           {"deviceId", c.device_id}};
  for (int attempt = 0; attempt < LOGIN_ATTEMPTS; ++attempt) {
    const net::Response resp = co_await _send(net::Request::post_json(cfg_.rest_base() + "/auth/accesstokenrequest", body));
    // This must come before the parsing: _read_json turns a body that is not JSON into an
    // AuthError, so an HTML page sent with a 503 would pass for refused credentials.
    if (!is_answer_status(resp.status)) {
      throw std::runtime_error(fmt::format("Tradovate answered the login with HTTP {}", resp.status));
    }
    const json answer = _read_json(resp);
    if (answer.contains("p-ticket")) {
      // Waiting does not solve a captcha, so this ends the login at once instead of using up the
      // attempts.
      if (answer.value("p-captcha", json(false)) == json(true)) throw AuthError(CAPTCHA_TEXT);
      // A p-time of 15 waits 15 s; without a usable one the wait is 5 s.
      const long long wait = whole_of(answer, "p-time").value_or(5);
      log()->warn("auth throttled (p-ticket), retrying in {}s", wait);
      co_await clock_.sleep(static_cast<double>(std::max(0LL, wait)));
      // The same body is sent again with the ticket added; a ticket from a later round overwrites
      // the earlier one.
      body["p-ticket"] = answer["p-ticket"];
      continue;
    }
    if (auto err = text_of(answer, "errorText")) throw AuthError("Tradovate auth failed: " + *err);
    auto token = text_of(answer, "accessToken");
    // A 4xx that carries neither an errorText nor a token ends here too.
    if (!token) throw AuthError("Unexpected auth response: " + answer.dump());
    access_token = *token;
    user_id = whole_of(answer, "userId");
    // Without an expiry the login still succeeds; the renewal loop then has no time to work
    // towards and only looks again every RENEW_RETRY_S.
    expiration = _parse_iso(answer.value("expirationTime", json()));
    log()->info("authenticated as userId={} ({}), token expires {}", user_id ? std::to_string(*user_id) : "None",
                cfg_.environment, expiry_text(expiration));
    co_return;
  }
  throw AuthError("auth kept getting throttled — try again later");
}

// Trades the given token for a renewed one straight away, which shows whether the broker still
// takes it and also yields an expiry time.
asio::awaitable<void> TradovateClient::_bootstrap_from_token(std::string token) {
  const net::Response resp =
      co_await _send(net::Request::get(cfg_.rest_base() + "/auth/renewaccesstoken").bearer(token));
  if (!is_answer_status(resp.status)) {
    throw std::runtime_error(fmt::format("Tradovate answered the token renewal with HTTP {}", resp.status));
  }
  const json answer = _read_json(resp);
  auto renewed = text_of(answer, "accessToken");
  if (!renewed) throw AuthError(SESSION_REJECTED_TEXT);
  // Has to be set before the /user/list read below, because _get sends access_token and not the
  // token passed in.
  access_token = *renewed;
  expiration = _parse_iso(answer.value("expirationTime", json()));
  user_id = whole_of(answer, "userId");
  // A user id of 0 counts as missing. The id then comes from the first entry of the user list, and
  // an empty list or an odd first entry ends in an AuthError.
  if (!user_id || *user_id == 0) {
    const json users = co_await _get("/user/list");
    std::optional<long long> id;
    if (users.is_array() && !users.empty() && users[0].is_object()) id = whole_of(users[0], "id");
    if (!id) throw AuthError("could not resolve userId via user/list: " + users.dump());
    user_id = id;
  }
  log()->info("session-token mode: userId={} ({}), token renewed, expires {}", *user_id, cfg_.environment,
              expiry_text(expiration));
}

asio::awaitable<void> TradovateClient::renew_token_loop() {
  for (;;) {
    if (!expiration) {
      co_await clock_.sleep(RENEW_RETRY_S);
      continue;
    }
    // The wait is slept in slices, each followed by a fresh look at the wall clock: the monotonic
    // clock stands still while the machine sleeps, and a laptop that wakes must renew at once
    // rather than a whole suspend later, after the token has run out.
    for (;;) {
      // For a token that expires at 12:00, due_in is 300 s at 11:45, slept in slices of 60 s, and
      // reaches zero at 11:50, when the renewal starts.
      const double due_in = std::chrono::duration<double>(*expiration - clock_.utc_now()).count() - RENEW_MARGIN_S;
      if (!(due_in > 0)) break;
      co_await clock_.sleep(std::min(due_in, RENEW_WAIT_SLICE_S));
    }

    // co_await is not allowed inside a catch block, so the handlers only note the text; the
    // logging and the sleep follow after them.
    std::optional<std::string> failure;
    try {
      const net::Response resp = co_await _send(
          net::Request::get(cfg_.rest_base() + "/auth/renewaccesstoken").bearer(access_token.value_or("")));
      // The status is not looked at here: an answer without a token, or one that is not JSON,
      // leads to the same retry after RENEW_RETRY_S.
      const json answer = _read_json(resp);
      if (auto renewed = text_of(answer, "accessToken")) {
        access_token = *renewed;
        expiration = _parse_iso(answer.value("expirationTime", json()));
        // The next connection attempt starts from the newest token; the env file keeps the pasted one.
        // A token the trader pasted meanwhile is newer still and stays.
        if (!cfg_.creds.access_token.empty() && cfg_.creds.access_token == creds_token_) {
          // Both values change together so that they still match at the next renewal. If only the
          // configuration changed, the comparison would fail from then on and later tokens would
          // not reach it.
          cfg_.creds.access_token = *renewed;
          creds_token_ = *renewed;
        }
        log()->info("access token renewed, expires {}", expiry_text(expiration));
        // Called inside the try, after the new token and expiry are stored: an exception from the
        // callback is logged as a renewal error and does not end the loop.
        if (on_token_renewed) on_token_renewed(*renewed);
        // Goes back to wait for the new expiry and skips the retry sleep below.
        continue;
      }
      log()->warn("token renewal failed ({}) — retrying in 60s", answer.dump());
    } catch (const boost::system::system_error& e) {
      // Cancellation is the way out of this endless loop. Caught like a network error, it would be
      // logged and the loop would carry on.
      if (e.code() == asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) log()->warn("token renewal error: {} — retrying in 60s", *failure);
    co_await clock_.sleep(RENEW_RETRY_S);
  }
}

// Singles out 401 and 429 by status. For any other status a JSON body is returned as it is, so
// callers such as contract_name check its shape.
asio::awaitable<json> TradovateClient::_get(std::string path) {
  const net::Response resp =
      co_await _send(net::Request::get(cfg_.rest_base() + path).bearer(access_token.value_or("")));
  if (resp.status == 401) throw AuthError("token rejected (REST 401) — grab a fresh one");
  if (resp.status == 429) throw RateLimited(retry_after_of(resp));
  try {
    co_return json::parse(resp.body);
  } catch (const json::exception&) {
    // The query is left out of the message: "/contract/item?id=5" is reported as "/contract/item".
    throw std::runtime_error(fmt::format("Tradovate sent an answer that is not JSON for {} (HTTP {})",
                                         path.substr(0, path.find('?')), resp.status));
  }
}

asio::awaitable<std::vector<json>> TradovateClient::_get_all(std::vector<std::string> paths) {
  const auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, _get(std::string()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(paths.size());
  // With deferred nothing starts yet; the requests are launched together by the parallel group
  // below.
  for (auto& path : paths) ops.push_back(asio::co_spawn(ex, _get(std::move(path)), asio::deferred));
  // Waits for all of them unless one throws, which cancels the rest. order lists the indexes as
  // they finished, while errors and results keep the order of paths.
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The first failure to happen is the one that counts; the others are the cancellations it caused.
  for (std::size_t i : order) {
    if (errors[i]) std::rethrow_exception(errors[i]);
  }
  // A structured binding is not moved implicitly on return, so without std::move the whole vector
  // would be copied.
  co_return std::move(results);
}

asio::awaitable<json> TradovateClient::_fetch_snapshot() {
  // Taken before the request, so the age of the cached accounts counts from when they were asked
  // for.
  const double now = clock_.monotonic();
  if (!accounts_cache_ || now - accounts_fetched_at_ > ACCOUNTS_TTL_S) {
    json accounts = co_await _get("/account/list");
    // An empty or odd answer leaves the cached accounts and their old time in place, so this poll
    // goes on with them and the next one asks again.
    if (accounts.is_array() && !accounts.empty()) {
      accounts_cache_ = std::move(accounts);
      accounts_fetched_at_ = now;
      auto_liqs_due_ = true;
    } else if (!accounts_cache_) {
      log()->warn("/account/list returned no accounts ({}) — skipping cycle", cut(accounts.dump(), 60));
      co_return empty_snapshot();
    }
  }
  // The broker's own limits change rarely (the firm or the trader sets them): read with the accounts.
  if (auto_liqs_due_) co_await _read_auto_liqs();
  // Orders only tie fills to accounts, which matters only with more than one account.
  const bool multi = accounts_cache_->size() > 1;

  // The order matters: the results are picked by index below, and lists[3] exists only when the
  // orders were asked for.
  std::vector<std::string> paths = {"/position/list", "/cashBalance/list", "/fill/list"};
  if (multi) paths.push_back("/order/list");
  std::vector<json> lists = co_await _get_all(std::move(paths));
  json snapshot = day_snapshot(*accounts_cache_, std::move(lists[0]), std::move(lists[1]), std::move(lists[2]),
                               multi ? std::move(lists[3]) : json::array(), json::array());
  // Until a first read of the settings has succeeded, an empty list stands in for them.
  snapshot["userAccountAutoLiqs"] = of_known_accounts(*accounts_cache_, auto_liqs_.value_or(json::array()));

  // Comes after day_snapshot because it walks the finished positions and fills; it also fills the
  // contracts list passed in empty above.
  co_await name_contracts(snapshot);
  co_return snapshot;
}

asio::awaitable<void> TradovateClient::_read_auto_liqs() {
  std::exception_ptr failure;
  try {
    json list = co_await _get("/userAccountAutoLiq/list");
    if (!list.is_array()) {
      const auto err = list.is_object() ? text_of(list, "errorText") : std::nullopt;
      // Thrown into the catch-all below, so an odd answer is handled just like a network failure.
      throw std::runtime_error(err ? "Tradovate said: " + cut(*err, 200) : "the answer is not a list");
    }
    auto_liqs_ = std::move(list);
    // Cleared only on success, which is what makes the next poll try again after a failure.
    auto_liqs_due_ = false;
    if (auto_liqs_failing_) log()->info("broker auto-liquidation settings read again");
    auto_liqs_failing_ = false;
  } catch (const AuthError&) {
    throw;
  } catch (const RateLimited&) {
    throw;  // the poll backs off as for any other read
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A cancelled request fails like any other. The cancellation state tells the two apart, so a
  // poll that is being stopped does not carry on as if only the settings were missing.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  // Without them the day is judged on the trader's own limits alone: nothing else depends on them.
  const std::string why = what_of(failure);
  // Only the first failure of a row is a warning; a successful read resets the flag, so a later
  // spell warns again.
  if (!auto_liqs_failing_) {
    log()->warn("could not read the broker's auto-liquidation settings: {} — trying again at the next poll", why);
  } else {
    log()->debug("could not read the broker's auto-liquidation settings: {}", why);
  }
  auto_liqs_failing_ = true;
}

asio::awaitable<json> TradovateClient::cash_balance_snapshot(long long account_id) {
  json body = {{"accountId", account_id}};
  // The loop has no bound of its own; the attempt check below ends it. Tickets on the first and
  // second send are waited out, one on the third throws.
  for (int attempt = 1;; ++attempt) {
    const net::Response resp = co_await _send(
        net::Request::post_json(cfg_.rest_base() + "/cashBalance/getcashbalancesnapshot", body)
            .bearer(access_token.value_or("")));
    if (resp.status == 401) throw AuthError("token rejected (REST 401) — grab a fresh one");
    if (resp.status == 429) throw RateLimited(retry_after_of(resp));
    if (!is_2xx(resp.status)) throw std::runtime_error(fmt::format("Tradovate answered HTTP {}", resp.status));
    // The false turns parse exceptions off, so bad text becomes an ordinary error here and not the
    // AuthError that _read_json would throw.
    json answer = json::parse(resp.body, nullptr, false);
    if (answer.is_discarded()) {
      throw std::runtime_error(fmt::format("Tradovate sent an answer that is not JSON (HTTP {})", resp.status));
    }
    if (!answer.is_object()) throw std::runtime_error("Tradovate sent an answer that is not an object");
    if (answer.contains("p-ticket")) {
      // The broker's throttle: wait as told, then the same read again carrying the ticket.
      const double wait = static_cast<double>(std::max(0LL, whole_of(answer, "p-time").value_or(5)));
      if (answer.value("p-captcha", json(false)) == json(true) || attempt >= LOGIN_ATTEMPTS) throw RateLimited(wait);
      log()->warn("open P&L read throttled (p-ticket), retrying in {:g}s", wait);
      co_await clock_.sleep(wait);
      body["p-ticket"] = answer["p-ticket"];
      continue;
    }
    if (auto err = text_of(answer, "errorText")) throw std::runtime_error("Tradovate said: " + cut(*err, 200));
    co_return answer;
  }
}

asio::awaitable<void> TradovateClient::name_contracts(json& snapshot) {
  static constexpr const char* NAMED_LISTS[] = {"positions", "fills"};
  for (const char* key : NAMED_LISTS) {
    // The loop holds references into snapshot across the co_await, so nothing else may change it
    // until this is done. A contract in both lists is asked for once, since contract_name stores
    // the answer.
    for (const auto& e : snapshot[key]) {
      if (!e.is_object()) continue;
      if (auto id = whole_of(e, "contractId"); id && !knows_contract(*id)) co_await contract_name(*id);
    }
  }
  snapshot["contracts"] = contracts_list();
}

asio::awaitable<std::string> TradovateClient::contract_name(long long id) {
  if (auto known = contract_names_.find(id); known != contract_names_.end()) co_return known->second;
  const json item = co_await _get(fmt::format("/contract/item?id={}", id));
  auto name = item.is_object() ? text_of(item, "name") : std::nullopt;
  // The fallback is stored as well, so a contract without a name is not asked for again: id 123
  // becomes "123" until learn_contracts supplies a name. If the read throws, nothing is stored.
  co_return contract_names_[id] = name.value_or(std::to_string(id));
}

bool TradovateClient::knows_contract(long long id) const { return contract_names_.contains(id); }

void TradovateClient::learn_contracts(const json& contracts) {
  if (!contracts.is_array()) return;
  for (const auto& c : contracts) {
    if (!c.is_object()) continue;
    auto id = whole_of(c, "id");
    auto name = text_of(c, "name");
    // Overwrites what is known, including an id that stands in for a name; an entry lacking either
    // part is skipped.
    if (id && name) contract_names_[*id] = *name;
  }
}

json TradovateClient::contracts_list() const {
  json contracts = json::array();
  // The map is sorted, so the list comes out in order of id.
  for (const auto& [id, name] : contract_names_) contracts.push_back({{"id", id}, {"name", name}});
  return contracts;
}

asio::awaitable<void> TradovateClient::poll_rest(SnapshotSink on_snapshot, double interval) {
  // Both lambdas are moved into the other coroutine's parameters and live in its frame for as long
  // as the poll runs.
  co_await poll_rest(std::move(on_snapshot), [interval] { return interval; },
                     [this](double seconds) { return clock_.sleep(seconds); });
}

asio::awaitable<void> TradovateClient::poll_rest(SnapshotSink on_snapshot, std::function<double()> interval,
                                                 std::function<asio::awaitable<void>(double)> wait) {
  double backoff = interval();
  for (;;) {
    std::optional<double> limited_wait;
    json snapshot;
    try {
      snapshot = co_await _fetch_snapshot();
    } catch (const RateLimited& e) {
      // With an interval of 8 s and no Retry-After, repeated 429s wait 8, 16, 32, 64 and then 120
      // s. A longer Retry-After wins for that one wait without changing the doubling.
      limited_wait = std::max(e.retry_after, backoff);
      backoff = std::min(backoff * 2, std::max(BACKOFF_CAP_S, interval()));
    }
    if (limited_wait) {
      log()->warn("REST rate-limited (429) — backing off {:.0f}s (state kept)", *limited_wait);
      // Uses the clock and not the caller's wait, so a backoff cannot be cut short the way a
      // normal pause can.
      co_await clock_.sleep(*limited_wait);
      continue;
    }
    // One good read ends the spell: the next 429 starts again from the normal interval.
    backoff = interval();
    if (!snapshot["accounts"].empty()) {
      on_snapshot(snapshot);
    } else {
      // Zeros on the dashboard would look like a flat day; the last good numbers stay instead.
      log()->debug("empty snapshot — skipping (state kept)");
    }
    // The interval is read after the callback has run, so a change made there already counts for
    // this wait.
    co_await wait(interval());
  }
}

}  // namespace halvora
