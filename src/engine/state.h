#pragma once
// One account's trading day: position books built from fills, discipline counters and alert latches.

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <date/date.h>

#include "config/clock.h"
#include "engine/arrival_map.h"

namespace halvora {

/// One completed round trip: everything it realized, and the fill that made it flat.
struct TripResult {
  double pnl = 0;
  std::optional<Instant> exit_ts;  // set by the engine
};

/// What one fill did to a book.
struct FillOutcome {
  bool opened = false;              // a position was opened from flat (a flip opens one too)
  std::optional<TripResult> trip;   // present when the fill made the position flat
  double realized = 0;              // dollars realized by this fill alone
};

/// One contract's position in one account, with average-price accounting.
struct PositionBook {
  long long contract_id = 0;
  long long net = 0;       // positive long, negative short
  double avg_price = 0;    // 0 when flat
  double trip_pnl = 0;     // realized so far in the current round trip

  /// Applies one fill; "Buy" buys, any other action sells. A zero quantity on a flat book has no
  /// average price and changes nothing.
  FillOutcome apply_fill(std::string_view action, long long qty, double price, double multiplier);
};

/// The broker's own view of one open position.
struct LivePosition {
  long long net = 0;
  double avg = 0;
  bool operator==(const LivePosition&) const = default;
};

/// The cash figures last written to the log, so a repeated report stays quiet.
struct LoggedCash {
  double amount = 0;
  double realized = 0;
  bool operator==(const LoggedCash&) const = default;
};

/// One closed round trip on the day's P&L curve: when it closed and the day's realized P&L after it.
struct CurvePoint {
  Instant ts;
  double pnl = 0;
};

/// A rule break where it happened, for marking the curve.
struct BreakMark {
  Instant ts;
  std::string severity;
};

/// The Monday that starts the week (Monday to Sunday) holding the day.
date::year_month_day week_start(date::year_month_day day);

struct SessionState {
  long long account_id = 0;  // 0 is the unattributed state
  std::optional<date::year_month_day> day;
  double realized_pnl = 0;
  double peak_pnl = 0;
  double sod_balance = 0;
  bool broker_pnl = false;  // the broker's cash report owns realized_pnl for the day
  long long trades_today = 0;
  long long consecutive_losses = 0;
  std::optional<Instant> last_entry_ts;
  std::optional<Instant> last_trade_ts;
  std::optional<Instant> last_loss_exit_ts;
  std::optional<Instant> cooldown_until;
  bool in_session = false;
  std::optional<double> cash_balance;
  std::optional<LoggedCash> last_logged_cash;
  std::string last_fill_desc;  // e.g. "BUY 2 NQU6"
  ArrivalMap<long long, PositionBook> books;            // by contract, in the order of first fills
  ArrivalMap<long long, LivePosition> live_positions;  // open broker positions, in the order reported
  std::unordered_set<long long> seen_fill_ids;
  int fired_loss_pct = 0;  // 0, 70, 90 or 100
  long long overtrade_alerted_at = 0;
  std::set<long long> oversize_alerted;
  std::set<long long> budget_fit_alerted;
  std::set<std::string> broken_rule_keys;

  // Week and profit rules. The week's figures outlive the day; everything else here is the day's.
  std::map<date::year_month_day, double> past_days;  // this account's finished days of the current week
  std::optional<double> broker_week_pnl;            // the broker's week figure from today's latest cash report
  std::optional<date::year_month_day> week_of;      // Monday of the week fired_week_pct belongs to
  int fired_week_pct = 0;                           // 0, 70, 90 or 100
  bool target_hit = false;
  bool giveback_alerted = false;
  double fills_pnl = 0;               // realized by today's fills, whoever owns realized_pnl
  std::vector<CurvePoint> curve;      // one point per closed round trip, in time order
  std::vector<BreakMark> break_marks;  // one per distinct break, as recorded

  // Open risk: the broker's last cash-balance snapshot of the day and the call-outs it drives.
  std::optional<double> open_pnl;       // the account's open P&L as last read; 0 once it is flat
  std::optional<double> net_liq;        // net liquidation value as last read
  std::optional<double> net_liq_sod;    // the broker's start-of-day net liquidation value
  std::optional<double> net_liq_peak;   // the highest net liquidation value read today
  std::optional<Instant> open_read_at;  // when the open P&L was read
  int fired_open_pct = 0;               // 0, 70, 90 or 100; re-armed when the account is flat
  int fired_broker_daily = 0;           // 0, 25 or 10: share of the broker's daily auto-liquidation left
  int fired_broker_trailing = 0;        // 0, 25 or 10: share of the broker's trailing drawdown left

  SessionState() = default;
  explicit SessionState(long long account) : account_id(account) {}

  /// The contract's book, created flat on first use.
  PositionBook& book(long long contract_id);
  /// The trader's reset: behaviour counters and latches cleared, money and history kept, and the
  /// daily-loss latch pinned to the level the day's loss has already reached.
  void forgive_today(double loss_limit);
  /// Starts the given trading day; the last cash figures and fill text stay for display.
  void reset_for_day(date::year_month_day new_day);
  /// True while a cooldown runs at that instant (its end is not inside it).
  bool in_cooldown(Instant now) const;
  /// The open positions as (contract id, net): the broker's reports once the broker reports on the
  /// account (its figures are the truth; the books may lag them), else the account's own books; flat
  /// ones left out, in the order the contracts came.
  std::vector<std::pair<long long, long long>> open_contracts() const;
  bool has_open_position() const;
  /// The open P&L that counts now: the last read while a position is open, 0 when flat, nothing unread.
  std::optional<double> open_pnl_now() const;
};

/// Account id -> state, iterated in creation order; references stay valid until clear().
class SessionStates {
 public:
  using iterator = std::deque<SessionState>::iterator;
  using const_iterator = std::deque<SessionState>::const_iterator;

  SessionState* find(long long account_id);
  const SessionState* find(long long account_id) const;
  /// The account's state, created with initial values on first use.
  SessionState& get_or_create(long long account_id);
  void clear();

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  iterator begin() { return order_.begin(); }
  iterator end() { return order_.end(); }
  const_iterator begin() const { return order_.begin(); }
  const_iterator end() const { return order_.end(); }

 private:
  std::deque<SessionState> order_;
  std::unordered_map<long long, SessionState*> index_;
};

}  // namespace halvora
