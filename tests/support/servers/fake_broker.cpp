/*
 * Answers a broker's REST calls and user-data WebSocket requests from state that a test sets up
 * front or changes while running. A REST request takes a scripted reply if there is one, and
 * otherwise an answer built from the stored accounts, fills, orders and balances. WebSocket
 * upgrades consult the same scripts, and a sync request returns the same lists. A socket must
 * authorize and then sync before pushes reach it. The stored state is guarded by mu_, which is
 * released before anything is sent to a peer.
 */
#include "support/servers/fake_broker.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace halvora::testing {

using json = nlohmann::json;

namespace {
// Scripts and counts name the API path without the "/v1" base.
std::string api_path(const TestRequest& request) {
  // "/v1/order/list" becomes "/order/list"; a path without the base is returned unchanged.
  std::string path = request.path();
  if (path.starts_with("/v1")) path.erase(0, 3);
  return path;
}

TestReply status_only(int status) {
  TestReply r;
  r.status = status;
  return r;
}

// Frames keep the broker's own key order ("s" before "i"), which a reader of a log expects.
using ojson = nlohmann::ordered_json;

// The letter "a" announces a JSON array of messages, so even a single message has to be wrapped in
// one.
std::string array_frame(const ojson& messages) { return "a" + messages.dump(); }

// Without data the "d" key is left out instead of being null: status 200 for id 2 gives
// a[{"s":200,"i":2}].
std::string response_frame(int status, long long id, std::optional<ojson> data = std::nullopt) {
  ojson message = {{"s", status}, {"i", id}};
  if (data) message["d"] = std::move(*data);
  return array_frame(ojson::array({std::move(message)}));
}

// The refusal travels as a status inside an ordinary frame; the socket itself stays open.
std::string denied_frame(long long id) { return response_frame(401, id, ojson("Access is denied")); }

// "endpoint\nid\nquery\nbody"; the body is the rest, newlines and all.
struct WsRequest {
  std::string endpoint;
  long long id = 0;
  std::string body;
};

// All three newlines are required, even when a field is empty: "authorize\n2\n\nabc" gives
// endpoint authorize, id 2 and body abc. The query line is skipped and not kept.
std::optional<WsRequest> parse_request(const std::string& text) {
  const auto first = text.find('\n');
  if (first == std::string::npos) return std::nullopt;
  const auto second = text.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  const auto third = text.find('\n', second + 1);
  if (third == std::string::npos) return std::nullopt;
  WsRequest request;
  const char* id_begin = text.data() + first + 1;
  const char* id_end = text.data() + second;
  const auto [end, error] = std::from_chars(id_begin, id_end, request.id);
  // The whole field must be a number. "2x" stops at the x, so end differs from id_end; an empty
  // field or one too large for long long is rejected too.
  if (id_begin == id_end || error != std::errc() || end != id_end) return std::nullopt;
  request.endpoint = text.substr(0, first);
  request.body = text.substr(third + 1);
  return request;
}

// How long a push waits for its writes: long enough for any test machine, short enough that a
// stuck socket fails the test instead of hanging it.
constexpr auto WS_PUSH_WAIT = std::chrono::seconds(5);
}  // namespace

// The callbacks capture this, so the object has to stay at its address for as long as server_ can
// call them.
FakeBroker::FakeBroker(const TestPki& pki)
    : server_(pki, [this](const TestRequest& request) { return handle(request); }) {
  TestWsHandler ws;
  ws.accept = [this](const TestRequest& request) { return ws_accept(request); };
  ws.on_open = [this](const std::shared_ptr<TestWsPeer>& peer) { ws_opened(peer); };
  ws.on_text = [this](const std::shared_ptr<TestWsPeer>& peer, const std::string& text) { ws_text(peer, text); };
  ws.on_closed = [this](const std::shared_ptr<TestWsPeer>& peer) { ws_closed(peer); };
  server_.set_websocket_handler(std::move(ws));
}

std::string FakeBroker::host() const { return fmt::format("127.0.0.1:{}", port()); }

// The setters replace the whole list. Later REST reads and sync answers see the change, but open
// sockets are told nothing until the test pushes a message itself.
void FakeBroker::set_accounts(json list) {
  std::lock_guard lock(mu_);
  accounts_ = std::move(list);
}
void FakeBroker::set_positions(json list) {
  std::lock_guard lock(mu_);
  positions_ = std::move(list);
}
void FakeBroker::set_cash_balances(json list) {
  std::lock_guard lock(mu_);
  cash_ = std::move(list);
}
void FakeBroker::set_fills(json list) {
  std::lock_guard lock(mu_);
  fills_ = std::move(list);
}
void FakeBroker::add_fill(json fill) {
  std::lock_guard lock(mu_);
  fills_.push_back(std::move(fill));
}
void FakeBroker::set_orders(json list) {
  std::lock_guard lock(mu_);
  orders_ = std::move(list);
}
void FakeBroker::add_order(json order) {
  std::lock_guard lock(mu_);
  orders_.push_back(std::move(order));
}
void FakeBroker::set_contract(long long id, std::string name) {
  std::lock_guard lock(mu_);
  contracts_[id] = std::move(name);
}

json FakeBroker::trade_date(int year, int month, int day) { return {{"year", year}, {"month", month}, {"day", day}}; }

// Sets up a flat day: one active account with 50,000 in cash and no positions, fills or orders.
// Each setter locks mu_ separately, so a request served in between can see new accounts beside old
// fills. Scripts, tokens, open P&L and other contracts are left as they were.
void FakeBroker::standard_day(int year, int month, int day, long long account_id, std::string account_name) {
  set_accounts(json::array({{{"id", account_id}, {"name", account_name}, {"userId", 77}, {"active", true}}}));
  set_cash_balances(json::array({{{"id", 500 + account_id},
                                  {"accountId", account_id},
                                  {"tradeDate", trade_date(year, month, day)},
                                  {"currencyId", 1},
                                  {"amount", 50000.0},
                                  {"realizedPnL", 0.0}}}));
  set_positions(json::array());
  set_fills(json::array());
  set_orders(json::array());
  set_contract(4012, "MNQZ6");
}

// Only builds the row; add_fill() or set_fills() puts it into the day.
json FakeBroker::fill(long long id, long long order_id, const std::string& action, int qty, double price,
                      const std::string& timestamp, long long contract_id, int year, int month, int day) {
  return {{"id", id},
          {"orderId", order_id},
          {"contractId", contract_id},
          {"timestamp", timestamp},
          {"tradeDate", trade_date(year, month, day)},
          {"action", action},
          {"qty", qty},
          {"price", price},
          {"active", true}};
}

void FakeBroker::set_open_pnl(long long account_id, double open_pnl) {
  std::lock_guard lock(mu_);
  auto& o = open_pnl_[account_id];
  o.now = open_pnl;
  // Values still queued would replace the new one at the next snapshot, so they are dropped.
  o.ahead.clear();
}

// Each snapshot uses up one value and the last one then stays. With {100, -50} the reads give 100,
// -50, -50 and so on. The current value holds until the first read, and an earlier script is
// replaced.
void FakeBroker::script_open_pnl(long long account_id, std::vector<double> values) {
  std::lock_guard lock(mu_);
  auto& o = open_pnl_[account_id];
  o.ahead.assign(values.begin(), values.end());
}

// These members are laid over the computed snapshot: null removes a key, any other value replaces
// or adds it. {"netLiq": null} gives an answer without netLiq. A new call replaces the earlier
// overrides as a whole.
void FakeBroker::set_snapshot_members(long long account_id, json members) {
  std::lock_guard lock(mu_);
  open_pnl_[account_id].members = std::move(members);
}

void FakeBroker::set_auto_liqs(json list) {
  std::lock_guard lock(mu_);
  auto_liqs_ = std::move(list);
}

// Margin snapshots appear only in the sync message; day_answer() has no REST path for them.
void FakeBroker::set_margin_snapshots(json list) {
  std::lock_guard lock(mu_);
  margin_snapshots_ = std::move(list);
}

// Account 0 counts the calls for all accounts. The figures come from the server's request log, so
// scripted and refused calls count as well.
std::size_t FakeBroker::snapshot_calls(long long account_id) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) {
    if (api_path(r) != SNAPSHOT_PATH) continue;
    if (account_id == 0) {
      ++n;
      continue;
    }
    // With exceptions off, a malformed body parses to a discarded value, which is not an object
    // and so adds nothing.
    const json body = json::parse(r.body, nullptr, false);
    n += body.is_object() && body.value("accountId", json()) == json(account_id);
  }
  return n;
}

// Called with mu_ held. The account's cash report gives the cash and the realized P&L; the scripted
// open P&L moves the net liquidation value. Each call is one read: a scripted value is used up.
json FakeBroker::cash_snapshot(long long account_id) {
  OpenPnl& o = open_pnl_[account_id];
  if (!o.ahead.empty()) {
    o.now = o.ahead.front();
    o.ahead.pop_front();
  }
  // These stand when no cash row matches the account. If several rows match, the last one wins,
  // because the loop runs to the end.
  double cash = 50000, realized = 0;
  for (const auto& c : cash_) {
    if (c.is_object() && c.value("accountId", json()) == json(account_id)) {
      cash = c.value("amount", cash);
      realized = c.value("realizedPnL", realized);
    }
  }
  // Open P&L moves net liquidation and total P&L but not cash. With cash 50000, realized 200 and
  // open -50, netLiq is 49950 and totalPnL is 150.
  json answer = {{"errorText", ""},       {"totalCashValue", cash},        {"totalPnL", realized + o.now},
                 {"initialMargin", 0.0},  {"maintenanceMargin", 0.0},      {"netLiq", cash + o.now},
                 {"openPnL", o.now},      {"realizedPnL", realized},       {"weekRealizedPnL", realized}};
  // Applied last, so a test's overrides win over the computed figures.
  for (const auto& [key, value] : o.members.items()) {
    if (value.is_null()) {
      answer.erase(key);
    } else {
      answer[key] = value;
    }
  }
  return answer;
}

void FakeBroker::accept_token(const std::string& token, long long user_id, bool user_id_in_answer) {
  std::lock_guard lock(mu_);
  tokens_[token] = user_id;
  // Remembered so that a renewal with this token leaves userId out of its answer.
  if (!user_id_in_answer) silent_user_.insert(token);
}

// The flag outlasts the cleared tokens: a login still receives a new token, but using that token
// is refused as well.
void FakeBroker::refuse_all_tokens() {
  std::lock_guard lock(mu_);
  refuse_all_ = true;
  tokens_.clear();
}

void FakeBroker::accept_login(const std::string& name, const std::string& password, long long user_id) {
  std::lock_guard lock(mu_);
  logins_[name] = {password, user_id};
}

// Affects only the expirationTime reported for tokens issued from now on. Nothing here drops a
// token once that time has passed.
void FakeBroker::set_token_lifetime(int seconds) {
  std::lock_guard lock(mu_);
  token_lifetime_s_ = seconds;
}

// Replies are used once each, in the order queued. The path is given without "/v1", as api_path()
// returns it.
void FakeBroker::queue(const std::string& path, TestReply reply) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(reply));
}

// Stays in force until replaced or cleared, but queued replies for the same path go first.
void FakeBroker::always(const std::string& path, TestReply reply) {
  std::lock_guard lock(mu_);
  always_[path] = std::move(reply);
}

// Delays set by slow_down() are not scripts and stay in place.
void FakeBroker::clear_scripts() {
  std::lock_guard lock(mu_);
  queued_.clear();
  always_.clear();
}

void FakeBroker::slow_down(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[path] = delay;
}

std::size_t FakeBroker::count(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += api_path(r) == path;
  return n;
}

std::optional<std::string> FakeBroker::bearer(const TestRequest& request) const {
  auto value = request.header("Authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  // Skips the seven characters of "Bearer ".
  return value->substr(7);
}

// Called with mu_ held.
json FakeBroker::issue_token(long long user_id, bool user_id_in_answer) {
  // The counter keeps tokens distinct even for one user within the same instant: after two issues,
  // user 77 gets "eyJissued.77.3". Earlier tokens remain accepted.
  const std::string token = fmt::format("eyJissued.{}.{}", user_id, ++issued_);
  tokens_[token] = user_id;
  // Rounding down to milliseconds makes %T print exactly three decimals. The system clock counts
  // in UTC, which the trailing Z states.
  const auto expires = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) +
                       std::chrono::seconds(token_lifetime_s_);
  json answer = {{"accessToken", token}, {"expirationTime", fmt::format("{:%FT%T}Z", expires)}};
  if (user_id_in_answer) answer["userId"] = user_id;
  return answer;
}

TestReply FakeBroker::handle(const TestRequest& request) {
  // Runs before the lock is taken, because it locks mu_ itself.
  TestReply reply = scripted_or_day(request);
  std::lock_guard lock(mu_);
  // The longer delay wins, for scripted and day answers alike: a reply of 50 ms on a path slowed
  // to 200 ms waits 200 ms, while one of 500 ms keeps its 500.
  if (auto d = delays_.find(api_path(request)); d != delays_.end()) reply.delay = std::max(reply.delay, d->second);
  return reply;
}

// Called with mu_ held.
std::optional<TestReply> FakeBroker::scripted(const TestRequest& request) {
  const std::string path = api_path(request);
  // A queue that has run empty falls through to the standing reply, and without one to nullopt.
  if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
    TestReply reply = std::move(q->second.front());
    q->second.pop_front();
    return reply;
  }
  if (auto a = always_.find(path); a != always_.end()) return a->second;
  return std::nullopt;
}

TestReply FakeBroker::scripted_or_day(const TestRequest& request) {
  {
    // The inner block releases mu_ before day_answer() takes it again. Scripted replies are
    // returned without any look at the token.
    std::lock_guard lock(mu_);
    if (auto reply = scripted(request)) return std::move(*reply);
  }
  return day_answer(request);
}

TestReply FakeBroker::day_answer(const TestRequest& request) {
  std::lock_guard lock(mu_);
  const std::string path = request.path();
  constexpr const char* base = "/v1";
  if (!path.starts_with(base)) return TestReply::json({{"error", "not found"}}, 404);
  const std::string p = path.substr(3);

  // Comes before the bearer check, since a client logging in has no token yet. A refused login is
  // told by errorText in the body.
  if (p == "/auth/accesstokenrequest") {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return TestReply::json({{"errorText", "bad request"}});
    auto it = logins_.find(body.value("name", ""));
    if (it == logins_.end() || it->second.first != body.value("password", "")) {
      return TestReply::json(
          {{"errorText", "Incorrect username or password. Please try again, noting that passwords are case-sensitive."}});
    }
    return TestReply::json(issue_token(it->second.second));
  }

  const auto token = bearer(request);
  // When this is true the token is in tokens_, which the at() calls below rely on.
  const bool known = token && tokens_.contains(*token) && !refuse_all_;

  // Must stay above the general 401 check: a refused renewal is answered with status 200, so a
  // client cannot go by the status alone.
  if (p == "/auth/renewaccesstoken") {
    // The broker answers a dead session with an empty body.
    if (!known) return status_only(200);
    return TestReply::json(issue_token(tokens_.at(*token), !silent_user_.contains(*token)));
  }
  if (!known) return status_only(401);

  if (p == "/user/list") return TestReply::json(json::array({{{"id", tokens_.at(*token)}, {"name", "trader"}}}));
  if (p == "/account/list") return TestReply::json(accounts_);
  if (p == "/position/list") return TestReply::json(positions_);
  if (p == "/cashBalance/list") return TestReply::json(cash_);
  if (p == "/fill/list") return TestReply::json(fills_);
  if (p == "/order/list") return TestReply::json(orders_);
  if (p == "/userAccountAutoLiq/list") return TestReply::json(auto_liqs_);
  if (p == SNAPSHOT_PATH) {
    if (request.method != "POST") return status_only(405);
    const json body = json::parse(request.body, nullptr, false);
    const json id = body.is_object() ? body.value("accountId", json()) : json();
    // This known concerns the account, not the token: the id must be an integer found in the
    // account list. A missing id is null and fails.
    const bool known = id.is_number_integer() && std::any_of(accounts_.begin(), accounts_.end(), [&](const json& a) {
      return a.is_object() && a.value("id", json()) == id;
    });
    if (!known) return TestReply::json({{"errorText", "Access is denied"}});
    // Reached only for a known account, so refused requests use up no scripted open P&L.
    return TestReply::json(cash_snapshot(id.get<long long>()));
  }
  if (p == "/contract/item") {
    const auto id = request.query("id");
    if (!id) return TestReply::json({{"errorText", "id required"}}, 400);
    auto it = contracts_.find(std::stoll(*id));
    // An unknown contract is answered with JSON null and not with a 404.
    if (it == contracts_.end()) return TestReply::json(nullptr);
    return TestReply::json({{"id", it->first}, {"name", it->second}, {"contractMaturityId", 6727}});
  }
  return TestReply::json({{"error", "not found"}}, 404);
}

// ---- the user-data WebSocket ----

void FakeBroker::ws_heartbeats(bool on) {
  {
    // The block frees mu_ before ws_beat_all(), which takes it again.
    std::lock_guard lock(mu_);
    ws_heartbeats_ = on;
  }
  ws_beat_all();
}

void FakeBroker::ws_heartbeat_interval(std::chrono::milliseconds every) {
  {
    std::lock_guard lock(mu_);
    ws_heartbeat_every_ = every;
  }
  ws_beat_all();
}

// Applies the present setting to every open socket, subscribed or not. The interval stays 0 while
// heartbeats are off, so a new interval set meanwhile is stored and used once they are turned on.
void FakeBroker::ws_beat_all() {
  std::chrono::milliseconds every{0};
  {
    std::lock_guard lock(mu_);
    if (ws_heartbeats_) every = ws_heartbeat_every_;
  }
  for (const auto& peer : ws_peers(false)) peer->repeat("h", every);
}

// With 0 the token decides. Any other value overrides that check, so 200 lets an unknown token in
// and 401 refuses a known one.
void FakeBroker::ws_authorize_status(int status) {
  std::lock_guard lock(mu_);
  ws_authorize_status_ = status;
}

// Good for one authorize request; the one after it is judged normally again.
void FakeBroker::ws_authorize_ticket(int p_time_s, bool captcha) {
  std::lock_guard lock(mu_);
  ws_ticket_ = {p_time_s, captcha};
}

// Affects new upgrades only, and 0 lets them through again. Sockets already open are untouched.
void FakeBroker::ws_refuse_upgrade(int status) {
  std::lock_guard lock(mu_);
  ws_refuse_status_ = status;
}

FakeBroker::Clock::time_point FakeBroker::ws_push(json message) {
  return ws_deliver(array_frame(ojson::array({ojson(message)})));
}

// Expects a JSON array and sends it as one frame, whereas ws_push() wraps a single message.
FakeBroker::Clock::time_point FakeBroker::ws_push_many(json messages) {
  return ws_deliver(array_frame(ojson(messages)));
}

FakeBroker::Clock::time_point FakeBroker::ws_push_entity(std::string entity_type, json entity, std::string event_type) {
  // Built as ordered JSON from the start, so "e" and "entityType" keep their places; converting
  // from plain json would keep its sorted keys.
  ojson data = {{"entityType", std::move(entity_type)}, {"eventType", std::move(event_type)}, {"entity", ojson(entity)}};
  ojson message = {{"e", "props"}, {"d", std::move(data)}};
  return ws_deliver(array_frame(ojson::array({std::move(message)})));
}

void FakeBroker::ws_shutdown(std::string reason_code) {
  // Worked out first, because the next statement moves reason_code away.
  const std::string reason = reason_code == "Maintenance" ? "The server is going down for maintenance"
                                                          : "The server closes this connection";
  ojson data = {{"reasonCode", std::move(reason_code)}, {"reason", reason}};
  ojson message = {{"e", "shutdown"}, {"d", std::move(data)}};
  const std::string frame = array_frame(ojson::array({std::move(message)}));
  // Goes to every open socket, subscribed or not, without waiting for the writes. The sockets are
  // not closed here; that takes a separate call.
  for (const auto& peer : ws_peers(false)) peer->send(frame);
}

void FakeBroker::ws_close_frame(int code, std::string reason) {
  // Code 1000 with reason "bye" gives c[1000,"bye"].
  const std::string frame = "c" + ojson::array({code, std::move(reason)}).dump();
  for (const auto& peer : ws_peers(false)) {
    peer->send(frame);
    peer->close();
  }
}

// The entries in ws_sockets_ are removed by ws_closed() and not here, so ws_open() may still count
// a socket right after this call.
void FakeBroker::ws_drop() {
  for (const auto& peer : ws_peers(false)) peer->drop();
}

void FakeBroker::ws_reset() {
  for (const auto& peer : ws_peers(false)) peer->reset();
}

// Counts every socket opened so far and never goes down, so a reconnect shows as a higher number;
// ws_open() gives those open now.
std::size_t FakeBroker::ws_connections() const {
  std::lock_guard lock(mu_);
  return ws_connections_;
}

std::size_t FakeBroker::ws_open() const {
  std::lock_guard lock(mu_);
  return ws_sockets_.size();
}

std::size_t FakeBroker::ws_subscribed() const { return ws_peers(true).size(); }

// Holds every text as it came, including "[]" heartbeats and texts that are not valid requests;
// ws_count() leaves both out.
std::vector<std::string> FakeBroker::ws_received() const {
  std::lock_guard lock(mu_);
  return ws_received_;
}

std::size_t FakeBroker::ws_count(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  auto it = ws_counts_.find(endpoint);
  return it == ws_counts_.end() ? 0 : it->second;
}

// Returns shared pointers, so a peer stays alive for the caller even if ws_closed() removes its
// entry meanwhile. Callers can then send without holding mu_.
std::vector<std::shared_ptr<TestWsPeer>> FakeBroker::ws_peers(bool subscribed_only) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<TestWsPeer>> peers;
  for (const auto& [key, socket] : ws_sockets_) {
    if (!subscribed_only || socket.subscribed) peers.push_back(socket.peer);
  }
  return peers;
}

// Sends to subscribed sockets and waits for their writes. The result is the latest write start, so
// with starts at 5 and 7 ms it is 7. With nobody subscribed it returns at once, and the text is
// not kept for later subscribers.
FakeBroker::Clock::time_point FakeBroker::ws_deliver(const std::string& text) {
  const auto peers = ws_peers(true);
  if (peers.empty()) return Clock::now();
  struct Delivery {
    std::mutex mu;
    std::condition_variable done;
    std::size_t left = 0;
    Clock::time_point latest{};
  };
  // Shared with the callbacks, because after a timeout one may still run when this function has
  // returned and its locals are gone.
  auto delivery = std::make_shared<Delivery>();
  // Set before the first send, since a callback may already count down while the loop is running.
  delivery->left = peers.size();
  for (const auto& peer : peers) {
    peer->send(text, [delivery](Clock::time_point started, bool) {
      std::lock_guard lock(delivery->mu);
      delivery->latest = std::max(delivery->latest, started);
      --delivery->left;
      delivery->done.notify_all();
    });
  }
  std::unique_lock lock(delivery->mu);
  // The predicate also covers callbacks that finished before the wait began, whose notification
  // would otherwise be missed.
  delivery->done.wait_for(lock, WS_PUSH_WAIT, [&] { return delivery->left == 0; });
  // If no write had started by the timeout, latest is still its default and the current time
  // stands in.
  return delivery->latest == Clock::time_point{} ? Clock::now() : delivery->latest;
}

std::optional<TestReply> FakeBroker::ws_accept(const TestRequest& request) {
  std::lock_guard lock(mu_);
  // A reply queued for "/websocket" is used up by one upgrade, so a test can refuse the first
  // attempt and let the next one through.
  if (auto reply = scripted(request)) return reply;
  if (request.path() != "/v1/websocket") return TestReply::json({{"error", "not found"}}, 404);
  if (ws_refuse_status_ != 0) return status_only(ws_refuse_status_);
  return std::nullopt;
}

void FakeBroker::ws_opened(const std::shared_ptr<TestWsPeer>& peer) {
  std::chrono::milliseconds every{0};
  {
    std::lock_guard lock(mu_);
    ++ws_connections_;
    // Registered before "o" goes out: a client may authorize as soon as it sees that frame, and
    // ws_text() ignores sockets it cannot find here.
    ws_sockets_[peer.get()].peer = peer;
    if (ws_heartbeats_) every = ws_heartbeat_every_;
  }
  peer->send("o");
  peer->repeat("h", every);
}

void FakeBroker::ws_closed(const std::shared_ptr<TestWsPeer>& peer) {
  std::lock_guard lock(mu_);
  // The authorized and subscribed flags go with the entry, so a client that reconnects has to
  // authorize and sync again.
  ws_sockets_.erase(peer.get());
}

void FakeBroker::ws_text(const std::shared_ptr<TestWsPeer>& peer, const std::string& text) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    ws_received_.push_back(text);
    if (text == "[]") return;  // the client's heartbeat asks for nothing
    const auto request = parse_request(text);
    // A malformed request is recorded above but gets no answer and is not counted.
    if (!request) return;
    ++ws_counts_[request->endpoint];
    auto it = ws_sockets_.find(peer.get());
    if (it == ws_sockets_.end()) return;
    answer = ws_answer(it->second, request->endpoint, request->id, request->body);
  }
  if (answer) peer->send(std::move(*answer));
}

// Called with mu_ held.
std::optional<std::string> FakeBroker::ws_answer(WsSocket& socket, const std::string& endpoint, long long id,
                                                 const std::string& body) {
  if (endpoint == "authorize") {
    if (ws_ticket_) {
      ojson ticket = {{"p-ticket", "tkt"}, {"p-time", ws_ticket_->first}, {"p-captcha", ws_ticket_->second}};
      ws_ticket_.reset();
      // The ticket has status 200 yet does not authorize: a sync sent straight after it is denied.
      socket.authorized = false;
      return response_frame(200, id, ticket);
    }
    const auto token = tokens_.find(body);
    const bool known = token != tokens_.end() && !refuse_all_;
    const int status = ws_authorize_status_ != 0 ? ws_authorize_status_ : (known ? 200 : 401);
    socket.authorized = status == 200;
    // Stays 0 when a forced status lets an unknown token in; the sync request then supplies the
    // user.
    socket.user_id = known ? token->second : 0;
    if (status == 401) return denied_frame(id);
    return response_frame(status, id);
  }
  if (endpoint == "user/syncrequest") {
    if (!socket.authorized) return denied_frame(id);
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("users") || !request["users"].is_array()) {
      return response_frame(400, id, ojson("Invalid request"));
    }
    long long user_id = socket.user_id;
    // The token's user comes first, then the first id in the request, and 77 as the last resort,
    // the userId that standard_day() gives its account.
    if (user_id == 0 && !request["users"].empty() && request["users"][0].is_number_integer()) {
      user_id = request["users"][0].get<long long>();
    }
    // From here on pushes reach this socket. The refusals above return earlier and leave the flag
    // as it was.
    socket.subscribed = true;
    return response_frame(200, id, ojson(sync_message(user_id == 0 ? 77 : user_id)));
  }
  return response_frame(404, id, ojson("not found"));
}

// Called with mu_ held.
json FakeBroker::sync_message(long long user_id) const {
  json contracts = json::array();
  for (const auto& [id, name] : contracts_) {
    contracts.push_back({{"id", id}, {"name", name}, {"contractMaturityId", 6727}});
  }
  json message = {{"users", json::array({{{"id", user_id}, {"name", "trader"}}})},
                  {"accounts", accounts_},
                  {"positions", positions_},
                  {"cashBalances", cash_},
                  {"fills", fills_},
                  {"orders", orders_},
                  {"contracts", std::move(contracts)}};
  message["userAccountAutoLiqs"] = auto_liqs_;
  message["marginSnapshots"] = margin_snapshots_;
  // Kinds of data this class does not keep are sent as empty arrays, so a reader finds an array
  // under each key.
  for (const char* key : {"accountRiskStatuses", "currencies", "fillPairs",
                          "contractMaturities", "products", "exchanges", "commands", "commandReports",
                          "executionReports", "orderVersions"}) {
    message[key] = json::array();
  }
  return message;
}

}  // namespace halvora::testing
