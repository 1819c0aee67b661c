#pragma once
// A stand-in for the broker's REST service on 127.0.0.1: a scriptable trading day behind the paths
// the live link reads, session tokens it accepts or refuses, and scripted answers (401, 429,
// throttle tickets, broken bodies, slow answers, dropped connections) queued per path. Beside it the
// user-data WebSocket (/v1/websocket) in the broker's framing: open, heartbeats, authorize, the
// sync request, and pushes, closes and cut connections on cue. Open risk: each account's cash-balance
// snapshot with a scripted open P&L, and the accounts' auto-liquidation settings and margin snapshots.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/servers/test_ca.h"
#include "support/servers/tls_server.h"

namespace halvora::testing {

class FakeBroker {
 public:
  using json = nlohmann::json;

  explicit FakeBroker(const TestPki& pki);

  int port() const { return server_.port(); }
  /// "127.0.0.1:<port>", what HALVORA_BROKER_HOST names.
  std::string host() const;

  // ---- the day; every setter is thread-safe ----
  void set_accounts(json list);
  void set_positions(json list);
  void set_cash_balances(json list);
  void set_fills(json list);
  void add_fill(json fill);
  void set_orders(json list);
  void add_order(json order);
  void set_contract(long long id, std::string name);
  /// One account, its cash balance and one contract on the given day (fills none).
  void standard_day(int year = 2026, int month = 12, int day = 15, long long account_id = 1,
                    std::string account_name = "APEX-50K-0001");

  // ---- open risk and the broker's own limits; thread-safe ----
  /// Every cash-balance snapshot of the account answers this open P&L from now on.
  void set_open_pnl(long long account_id, double open_pnl);
  /// One open P&L per snapshot read of the account, in order; the last one stays.
  void script_open_pnl(long long account_id, std::vector<double> values);
  /// Members laid over every snapshot answer of the account ({"netLiqSOD": 50000}, or a broken
  /// {"openPnL": "abc"}); null removes a member.
  void set_snapshot_members(long long account_id, json members);
  /// The accounts' auto-liquidation settings, served at /userAccountAutoLiq/list and in the stream's
  /// first reply.
  void set_auto_liqs(json list);
  /// The margin snapshots of the stream's first reply (later ones: ws_push_entity("marginSnapshot", …)).
  void set_margin_snapshots(json list);
  /// Snapshot reads received (of that account; 0: of any), whatever was answered.
  std::size_t snapshot_calls(long long account_id = 0) const;
  static constexpr const char* SNAPSHOT_PATH = "/cashBalance/getcashbalancesnapshot";

  // ---- tokens ----
  /// A session token the renewal accepts. Without user_id_in_answer the renewal answer leaves
  /// "userId" out (the client must then ask /user/list).
  void accept_token(const std::string& token, long long user_id = 77, bool user_id_in_answer = true);
  /// Every token (pasted or renewed) is refused from now on: renewals answer without a token,
  /// reads answer 401.
  void refuse_all_tokens();
  /// API-key credentials the login accepts.
  void accept_login(const std::string& name, const std::string& password, long long user_id = 77);
  /// Seconds until a token the broker hands out expires.
  void set_token_lifetime(int seconds);

  // ---- scripted answers, consumed before the day answers ----
  /// The next request to `path` (no "/v1" base, no query: "/fill/list") gets this reply.
  void queue(const std::string& path, TestReply reply);
  /// Every request to `path` gets this reply until cleared.
  void always(const std::string& path, TestReply reply);
  void clear_scripts();
  /// Every answer to `path` (as for queue()) leaves that much later, whatever it says.
  void slow_down(const std::string& path, std::chrono::milliseconds delay);

  // ---- the user-data WebSocket at /v1/websocket; everything is thread-safe ----
  // A scripted reply queued (or set always) for "/websocket" answers the next upgrade in its place.
  using Clock = std::chrono::steady_clock;
  /// "h" to every open socket each interval (on by default, every 2500 ms).
  void ws_heartbeats(bool on);
  void ws_heartbeat_interval(std::chrono::milliseconds every);
  /// Every authorize answers this status whatever the token (0: as the token deserves). 200 authorizes.
  void ws_authorize_status(int status);
  /// The next authorize answers 200 with a throttle ticket instead, and does not authorize.
  void ws_authorize_ticket(int p_time_s, bool captcha);
  /// Further upgrades are refused with this HTTP status (0: accepted again).
  void ws_refuse_upgrade(int status);

  // Pushes go to every subscribed socket (one that has had its sync request answered). They return
  // when the write was handed to the socket (the latest over the sockets), after waiting up to 5 s
  // for the writes to end; with nobody subscribed, now. Call them from the test's thread.
  /// `a[<message>]`.
  Clock::time_point ws_push(json message);
  /// `a[<m1>,<m2>,...]`: several messages in one frame.
  Clock::time_point ws_push_many(json messages);
  /// `a[{"e":"props","d":{"entityType":...,"eventType":...,"entity":...}}]`.
  Clock::time_point ws_push_entity(std::string entity_type, json entity, std::string event_type = "Created");

  // These reach every open socket, subscribed or not.
  /// `a[{"e":"shutdown","d":{"reasonCode":...,"reason":...}}]`; the socket stays open.
  void ws_shutdown(std::string reason_code);
  /// The text frame `c[code,"reason"]`, then a normal WebSocket close.
  void ws_close_frame(int code, std::string reason);
  /// The TCP connections close without a frame.
  void ws_drop();
  /// The TCP connections are reset.
  void ws_reset();

  /// Upgrades accepted so far.
  std::size_t ws_connections() const;
  std::size_t ws_open() const;
  std::size_t ws_subscribed() const;
  /// Every text frame the clients sent, in order (heartbeats and unreadable frames included).
  std::vector<std::string> ws_received() const;
  /// Requests received for that endpoint ("authorize", "user/syncrequest").
  std::size_t ws_count(const std::string& endpoint) const;

  std::vector<TestRequest> requests() const { return server_.requests(); }
  /// Requests received for `path` (as for queue()).
  std::size_t count(const std::string& path) const;
  std::size_t connections_accepted() const { return server_.connections_accepted(); }

  /// A fill on the day of standard_day().
  static json fill(long long id, long long order_id, const std::string& action, int qty, double price,
                   const std::string& timestamp, long long contract_id = 4012, int year = 2026, int month = 12,
                   int day = 15);
  static json trade_date(int year, int month, int day);

 private:
  TestReply handle(const TestRequest& request);
  std::optional<TestReply> scripted(const TestRequest& request);
  TestReply scripted_or_day(const TestRequest& request);
  TestReply day_answer(const TestRequest& request);
  std::optional<std::string> bearer(const TestRequest& request) const;
  json issue_token(long long user_id, bool user_id_in_answer = true);

  struct WsSocket {
    std::shared_ptr<TestWsPeer> peer;
    bool authorized = false;
    bool subscribed = false;
    long long user_id = 0;
  };
  std::optional<TestReply> ws_accept(const TestRequest& request);
  void ws_opened(const std::shared_ptr<TestWsPeer>& peer);
  void ws_text(const std::shared_ptr<TestWsPeer>& peer, const std::string& text);
  void ws_closed(const std::shared_ptr<TestWsPeer>& peer);
  std::optional<std::string> ws_answer(WsSocket& socket, const std::string& endpoint, long long id,
                                       const std::string& body);
  json sync_message(long long user_id) const;
  json cash_snapshot(long long account_id);
  std::vector<std::shared_ptr<TestWsPeer>> ws_peers(bool subscribed_only) const;
  void ws_beat_all();
  Clock::time_point ws_deliver(const std::string& text);

  mutable std::mutex mu_;
  json accounts_ = json::array(), positions_ = json::array(), cash_ = json::array(), fills_ = json::array(),
       orders_ = json::array();
  std::map<long long, std::string> contracts_;
  struct OpenPnl {
    double now = 0;
    std::deque<double> ahead;  // the next reads' values
    json members = json::object();
  };
  std::map<long long, OpenPnl> open_pnl_;
  json auto_liqs_ = json::array(), margin_snapshots_ = json::array();
  std::map<std::string, long long> tokens_;  // accepted token -> user id
  std::set<std::string> silent_user_;        // tokens whose renewal answer carries no user id
  std::map<std::string, std::pair<std::string, long long>> logins_;  // name -> (password, user id)
  bool refuse_all_ = false;
  int token_lifetime_s_ = 90 * 60;
  long long issued_ = 0;
  std::map<std::string, std::deque<TestReply>> queued_;
  std::map<std::string, TestReply> always_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<const TestWsPeer*, WsSocket> ws_sockets_;
  bool ws_heartbeats_ = true;
  std::chrono::milliseconds ws_heartbeat_every_{2500};
  int ws_authorize_status_ = 0;
  std::optional<std::pair<int, bool>> ws_ticket_;  // p-time, p-captcha
  int ws_refuse_status_ = 0;
  std::size_t ws_connections_ = 0;
  std::vector<std::string> ws_received_;
  std::map<std::string, std::size_t> ws_counts_;
  TlsTestServer server_;  // last: its thread calls handle() until it is gone
};

}  // namespace halvora::testing
