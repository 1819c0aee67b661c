/*
 * Checks the in-memory trading state without running an engine: how fills become net position,
 * average price and profit, and how a session forgives or resets its day. Position cases are
 * tables of fills replayed in order on one book, so each expected row depends on those before it.
 * Session cases start from one fully populated state, which shows both what a reset clears and
 * what it must leave alone. The last tests pin the containers underneath, where insertion order,
 * stable addresses and independent copies matter.
 */
#include "engine/state.h"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/engine_harness.h"

namespace halvora {
namespace {

using testing::ny;

// One fill and the book expected right after it. `realized` is the profit of this fill alone,
// while `trip_pnl` is the running sum of the trip still open.
struct Step {
  const char* action;
  long long qty;
  double price;
  // expected after the step
  bool opened;
  // Set only when the fill ends a trip, by going flat or by flipping sides. A breakeven trip holds
  // 0.0, which is not the same as empty.
  std::optional<double> trip;
  double realized;
  long long net;
  double avg;
  double trip_pnl;
};

// Plays the steps on the caller's book without resetting it between them. Prices are in points,
// and `multiplier` turns points into money.
void run_steps(PositionBook& book, double multiplier, const std::vector<Step>& steps) {
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << ++n << ": " << s.action << " " << s.qty << " @ " << s.price);
    const auto r = book.apply_fill(s.action, s.qty, s.price, multiplier);
    EXPECT_EQ(r.opened, s.opened);
    // Must be an ASSERT, because the next check dereferences `r.trip`. A mismatch leaves this
    // helper only; the calling loop goes on to its next case.
    ASSERT_EQ(r.trip.has_value(), s.trip.has_value());
    if (s.trip) {
      EXPECT_DOUBLE_EQ(r.trip->pnl, *s.trip);
    }
    EXPECT_DOUBLE_EQ(r.realized, s.realized);
    EXPECT_EQ(book.net, s.net);
    EXPECT_DOUBLE_EQ(book.avg_price, s.avg);
    EXPECT_DOUBLE_EQ(book.trip_pnl, s.trip_pnl);
  }
}

// In the worked example the average becomes (2*100 + 103) / 3 = 101. Selling one at 105 realizes 4
// * 20 = 80 and leaves the average alone. Selling four at 98 closes two for -3 * 2 * 20 = -120, so
// the trip ends at 80 - 120 = -40, and the other two open a short at 98 with a fresh trip sum of
// 0.
TEST(PositionBook, AveragePriceAccounting) {
  struct Case {
    const char* name;
    double multiplier;
    std::vector<Step> steps;
  } cases[] = {
      {"worked example: scale in, partial close, losing flip",
       20,
       {{"Buy", 2, 100, true, {}, 0, 2, 100, 0},
        {"Buy", 1, 103, false, {}, 0, 3, 101, 0},
        {"Sell", 1, 105, false, {}, 80, 2, 101, 80},
        {"Sell", 4, 98, true, -40.0, -120, -2, 98, 0}}},
      {"breakeven round trip", 20, {{"Buy", 1, 100, true, {}, 0, 1, 100, 0}, {"Sell", 1, 100, false, 0.0, 0, 0, 0, 0}}},
      {"sell on flat opens a short, larger buy flips long",
       2,
       {{"Sell", 1, 200, true, {}, 0, -1, 200, 0}, {"Buy", 3, 190, true, 20.0, 20, 2, 190, 0}}},
      {"adding to a short lowers the average, partial close keeps it",
       1,
       {{"Sell", 1, 100, true, {}, 0, -1, 100, 0},
        {"Sell", 3, 96, false, {}, 0, -4, 97, 0},
        {"Buy", 1, 90, false, {}, 7, -3, 97, 7},
        {"Buy", 3, 99, false, 1.0, -6, 0, 0, 0}}},
      {"any action but exactly Buy sells", 1, {{"buy", 1, 10, true, {}, 0, -1, 10, 0}}},
      {"zero quantity on a flat book changes nothing", 20, {{"Buy", 0, 100, false, {}, 0, 0, 0, 0}}},
      {"zero quantity on an open book changes nothing",
       20,
       {{"Buy", 1, 100, true, {}, 0, 1, 100, 0}, {"Sell", 0, 120, false, {}, 0, 1, 100, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PositionBook book;
    run_steps(book, c.multiplier, c.steps);
    // A flat book has no quantity to divide by, so its average has to come out as 0 and not as
    // 0/0.
    EXPECT_FALSE(std::isnan(book.avg_price));
  }
}

TEST(SessionState, BookIsCreatedFlatOnce) {
  SessionState s(17);
  PositionBook& b = s.book(4012);
  EXPECT_EQ(b.contract_id, 4012);
  EXPECT_EQ(b.net, 0);
  // Written through the first reference and read through a second lookup, which shows that both
  // reach the same book.
  b.net = 3;
  EXPECT_EQ(s.book(4012).net, 3);
  EXPECT_EQ(s.books.size(), 1u);
}

// A state with every field away from its initial value.
SessionState busy_state(double realized, int fired) {
  SessionState s(17);
  s.day = date::year{2026} / 6 / 1;
  s.realized_pnl = realized;
  s.peak_pnl = 150;
  s.sod_balance = 50000;
  s.broker_pnl = true;
  s.trades_today = 6;
  s.consecutive_losses = 2;
  s.last_entry_ts = s.last_trade_ts = s.last_loss_exit_ts = ny("10:00");
  s.cooldown_until = ny("10:15");
  s.in_session = true;
  s.cash_balance = 49050;
  s.last_logged_cash = LoggedCash{49050, realized};
  s.last_fill_desc = "SELL 1 NQU6";
  s.book(4012).net = 1;
  s.live_positions[4012] = {1, 100};
  s.seen_fill_ids = {1, 2, 3};
  s.fired_loss_pct = fired;
  s.overtrade_alerted_at = 6;
  s.oversize_alerted = {4012};
  s.budget_fit_alerted = {4012};
  s.broken_rule_keys = {"revenge", "daily_loss:90"};
  return s;
}

// The latch is worked out anew from the day's loss, whatever was announced before. A loss of 950
// against 1000 is 95 %, so it pins 90, the highest level reached, and only 100 can still fire.
// Under 70 %, in profit or with no limit it falls to 0 and every level is armed again.
TEST(SessionState, ForgiveClearsBehaviourKeepsMoneyAndPinsLossLatch) {
  struct Case {
    const char* name;
    double realized;
    int fired_before;
    double limit;
    int fired_after;
  } cases[] = {
      {"-950 of 1000 pins 90", -950, 100, 1000, 90},
      {"exactly 70 %", -700, 0, 1000, 70},
      {"past the limit pins 100", -1200, 90, 1000, 100},
      {"below 70 % re-arms everything", -300, 70, 1000, 0},
      {"winning day re-arms whatever was announced", 200, 100, 1000, 0},
      {"no limit pins nothing", -950, 90, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s = busy_state(c.realized, c.fired_before);
    s.forgive_today(c.limit);
    EXPECT_EQ(s.fired_loss_pct, c.fired_after);
    EXPECT_EQ(s.trades_today, 0);
    EXPECT_EQ(s.consecutive_losses, 0);
    EXPECT_FALSE(s.last_entry_ts || s.last_trade_ts || s.last_loss_exit_ts || s.cooldown_until);
    EXPECT_EQ(s.overtrade_alerted_at, 0);
    EXPECT_TRUE(s.oversize_alerted.empty() && s.budget_fit_alerted.empty() && s.broken_rule_keys.empty());
    // kept
    EXPECT_EQ(s.realized_pnl, c.realized);
    EXPECT_EQ(s.peak_pnl, 150);
    EXPECT_TRUE(s.broker_pnl && s.in_session);
    // Fill ids outlive the forgiveness along with the money, since the fills they stand for are
    // still part of the realized figure.
    EXPECT_EQ(s.seen_fill_ids.size(), 3u);
    EXPECT_EQ(s.books.size(), 1u);
    EXPECT_EQ(s.live_positions.size(), 1u);
    EXPECT_EQ(s.cash_balance, 49050);
    EXPECT_TRUE(s.day.has_value());
  }
}

TEST(SessionState, NewDayResetsAllButTheDisplayedCashAndFill) {
  SessionState s = busy_state(-950, 90);
  const date::year_month_day next = date::year{2026} / 6 / 2;
  s.reset_for_day(next);
  EXPECT_EQ(s.day, next);
  EXPECT_EQ(s.account_id, 17);
  EXPECT_EQ(s.realized_pnl, 0);
  EXPECT_EQ(s.peak_pnl, 0);
  EXPECT_EQ(s.sod_balance, 0);
  EXPECT_FALSE(s.broker_pnl || s.in_session);
  EXPECT_EQ(s.trades_today + s.consecutive_losses + s.overtrade_alerted_at + s.fired_loss_pct, 0);
  EXPECT_FALSE(s.last_entry_ts || s.last_trade_ts || s.last_loss_exit_ts || s.cooldown_until);
  EXPECT_TRUE(s.books.empty() && s.live_positions.empty() && s.seen_fill_ids.empty());
  EXPECT_TRUE(s.oversize_alerted.empty() && s.budget_fit_alerted.empty() && s.broken_rule_keys.empty());
  // These three survive the day change, while the start-of-day balance and the realized figure go
  // back to 0.
  EXPECT_EQ(s.cash_balance, 49050);
  EXPECT_TRUE(s.last_logged_cash.has_value());
  EXPECT_EQ(s.last_fill_desc, "SELL 1 NQU6");
}

TEST(SessionState, CooldownEndsAtItsOwnInstant) {
  SessionState s;
  // With no cooldown set, no instant counts as inside one.
  EXPECT_FALSE(s.in_cooldown(ny("10:00")));
  s.cooldown_until = ny("10:15");
  EXPECT_TRUE(s.in_cooldown(ny("10:14:59.999999")));
  // The end is exclusive: a microsecond earlier still blocks, the instant itself does not.
  EXPECT_FALSE(s.in_cooldown(ny("10:15")));
  EXPECT_FALSE(s.in_cooldown(ny("10:16")));
}

TEST(SessionStates, KeepsCreationOrderAndStableReferences) {
  SessionStates states;
  SessionState& first = states.get_or_create(30);
  first.trades_today = 4;
  // The loop meets 30 again and must get the existing state back, which is why the size below is
  // 99 and not 100. The many insertions also give the container every chance to move its elements,
  // which would break `first`.
  for (long long id = 1; id < 100; ++id) states.get_or_create(id);
  EXPECT_EQ(&states.get_or_create(30), &first);
  EXPECT_EQ(states.find(30)->trades_today, 4);
  EXPECT_EQ(states.begin()->account_id, 30);
  EXPECT_EQ(std::next(states.begin())->account_id, 1);
  EXPECT_EQ(states.size(), 99u);
  EXPECT_EQ(states.find(1000), nullptr);
  // From here on `first` refers to a destroyed state and must not be used.
  states.clear();
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(states.find(30), nullptr);
}

// The order is kept beside a tree of the values, so a copy must carry both over and stay apart from
// its source.
TEST(ArrivalMap, KeepsArrivalOrderThroughUpdatesErasuresAndCopies) {
  // Writes the map out in iteration order, so one string comparison covers keys, values and order
  // together.
  auto order = [](const ArrivalMap<long long, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += std::to_string(k) + "=" + v + " ";
    return out;
  };
  ArrivalMap<long long, std::string> m;
  m[30] = "c";
  m[10] = "a";
  m.insert_or_assign(20, std::string("b"));
  std::string* ten = m.find(10);
  m[10] = "A";  // a known key keeps its place and its address
  EXPECT_EQ(m.find(10), ten);
  EXPECT_EQ(order(m), "30=c 10=A 20=b ");
  EXPECT_TRUE(m.erase(30));
  EXPECT_FALSE(m.erase(30));
  m[30] = "again";  // erased and added again: the newest arrival
  EXPECT_EQ(order(m), "10=A 20=b 30=again ");

  // Both sides are changed after the copy. A copy sharing order or values with its source would
  // show 5 or lose 20.
  ArrivalMap<long long, std::string> copy = m;
  m.erase(20);
  m[5] = "e";
  copy[10] = "copied";
  EXPECT_EQ(order(m), "10=A 30=again 5=e ");
  EXPECT_EQ(order(copy), "10=copied 20=b 30=again ");
  // Assigning over a filled map must replace its old order too: 20 has to vanish, not linger
  // beside the new entries.
  copy = m;
  EXPECT_EQ(order(copy), "10=A 30=again 5=e ");
  ArrivalMap<long long, std::string> moved = std::move(copy);
  EXPECT_EQ(order(moved), "10=A 30=again 5=e ");
  EXPECT_EQ(moved.at(5), "e");
  EXPECT_EQ(moved.find(99), nullptr);
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace halvora
