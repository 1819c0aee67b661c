// Open risk and the broker's own limits: the day's realized plus open P&L against the trader's daily
// limit and against the auto-liquidation the broker or the firm put on the account. Only warnings: a
// rule is broken when a loss is realized, never while it is still open.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "engine/callout.h"
#include "engine/engine.h"
#include "engine/rule_texts.h"
#include "platform/numbers.h"

namespace halvora {
namespace {

using callout::make_alert;
using callout::next_level;
using callout::whole_dollars;

// Shares of the broker's limit still left at which it is called out, widest first.
constexpr int BROKER_SHARES[] = {25, 10};

// Whole dollars with thousands separators, as the dashboard writes them.
std::string dollars_grouped(double amount) {
  const std::string digits = whole_dollars(std::abs(amount));
  // Built forwards rather than by inserting: GCC 12 at -O2 misreads the insert's bounds (-Wstringop-overflow).
  std::string grouped;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) grouped += ',';
    grouped += digits[k];
  }
  return (amount < 0 && digits != "0" ? "−$" : "$") + grouped;
}

// The tightest share level the share left reaches that has not been called yet; 0 for none.
int next_share(double share_left_pct, int fired) {
  int reached = 0;
  for (int level : BROKER_SHARES) {
    if (share_left_pct <= level) reached = level;
  }
  if (reached == 0) return 0;
  return fired != 0 && fired <= reached ? 0 : reached;
}

}  // namespace

void Engine::note_flat_if_so(SessionState& s) {
  if (s.has_open_position()) return;
  s.fired_open_pct = 0;
  if (s.open_pnl) s.open_pnl = 0.0;
}

std::vector<Alert> Engine::on_open_risk(const OpenRiskUpdate& u, SessionState& s) {
  // Only a read of an open account matters to the ladder; the figures are kept either way for display.
  if (u.open_pnl) s.open_pnl = *u.open_pnl;
  if (u.net_liq) {
    s.net_liq = *u.net_liq;
    s.net_liq_peak = std::max(s.net_liq_peak.value_or(*u.net_liq), *u.net_liq);
  }
  if (u.net_liq_sod) s.net_liq_sod = *u.net_liq_sod;
  if (u.open_pnl || u.net_liq) s.open_read_at = u.ts;
  if (!s.has_open_position() && s.open_pnl) s.open_pnl = 0.0;
  log_->debug("open risk {}: open {} · net liq {}", s.account_id,
              u.open_pnl ? fmt::format("{:.2f}", *u.open_pnl) : "unknown",
              u.net_liq ? fmt::format("{:.2f}", *u.net_liq) : "unknown");
  const Rules rules = rules_for(s);
  std::vector<Alert> out;
  check_open_loss(s, rules, out);
  check_broker_limits(s, rules, out);
  reviewable_ = !out.empty();
  return out;
}

void Engine::check_open_loss(SessionState& s, const Rules& rules, std::vector<Alert>& out) {
  const double limit = rules.daily_loss_limit;
  if (limit <= 0 || !s.open_pnl || *s.open_pnl >= 0) return;
  const auto open = s.open_contracts();
  if (open.empty()) return;
  const double total = s.realized_pnl + *s.open_pnl;
  if (total >= 0) return;
  const double pct = -total / limit * 100;
  // A level the realized loss has already announced is no news.
  const int level = next_level(pct, std::max(s.fired_open_pct, s.fired_loss_pct));
  if (level == 0) return;
  s.fired_open_pct = level;

  std::string syms;
  for (const auto& [cid, net] : open) {
    if (!syms.empty()) syms += " and ";
    syms += symbol(cid);
  }
  const auto say = [&](const texts::Toned& t) {
    return fmt::format(fmt::runtime(toned(t)), fmt::arg("open", whole_dollars(-*s.open_pnl)), fmt::arg("sym", syms),
                       fmt::arg("pct", whole_number(std::min(pct, 1000.0)).value_or(0)),
                       fmt::arg("left", whole_dollars(std::max(0.0, limit + total))));
  };
  if (level == 100) {
    out.push_back(make_alert("open_loss:100", "critical", "Open loss", say(texts::OPEN_LOSS_100)));
  } else if (level == 90) {
    out.push_back(make_alert("open_loss:90", "urgent", "Open loss", say(texts::OPEN_LOSS_90)));
  } else {
    out.push_back(make_alert("open_loss:70", "calm", "Open loss", say(texts::OPEN_LOSS_70)));
  }
}

std::optional<BrokerDistance> Engine::broker_distance(long long account_id, const SessionState& s) const {
  auto it = broker.find(account_id);
  if (it == broker.end() || !it->second.limits) return std::nullopt;
  const BrokerLimits& b = *it->second.limits;
  BrokerDistance d;
  if (b.daily_loss_auto_liq && *b.daily_loss_auto_liq > 0) {
    d.daily_auto_liq = *b.daily_loss_auto_liq;
    d.to_auto_liq = *b.daily_loss_auto_liq + s.realized_pnl + s.open_pnl_now().value_or(0.0);
    const double own = rules_for(s).daily_loss_limit;
    d.looser = own > 0 && std::llround(own * 100) > std::llround(*d.daily_auto_liq * 100);
  }
  if (b.trailing_max_drawdown && *b.trailing_max_drawdown > 0) {
    d.trailing_drawdown = *b.trailing_max_drawdown;
    // The high-water mark the broker trails from, as far as it can be seen from here: the start of the
    // day's value (an end-of-day trail moves only between days), and today's peak when it trails in real
    // time. The trail stops rising at the broker's limit.
    std::optional<double> peak = s.net_liq_sod;
    if (!peak && s.sod_balance != 0) peak = s.sod_balance;
    const bool realtime = b.trailing_max_drawdown_mode && *b.trailing_max_drawdown_mode == "RealTime";
    if (realtime && s.net_liq_peak) peak = std::max(peak.value_or(*s.net_liq_peak), *s.net_liq_peak);
    if (peak) {
      double threshold = *peak - *b.trailing_max_drawdown;
      if (b.trailing_max_drawdown_limit && *b.trailing_max_drawdown_limit > 0) {
        threshold = std::min(threshold, *b.trailing_max_drawdown_limit);
      }
      d.trailing_threshold = threshold;
      if (s.net_liq) d.to_trailing = *s.net_liq - threshold;
    }
  }
  return d;
}

std::string Engine::looser_text(long long account_id, const SessionState& s) const {
  const auto d = broker_distance(account_id, s);
  if (!d || !d->looser) return {};
  return fmt::format("Your daily limit ({}) is looser than the broker's auto-liquidation ({}) on {}: the broker "
                     "will stop you first",
                     dollars_grouped(rules_for(s).daily_loss_limit), dollars_grouped(*d->daily_auto_liq),
                     account_name(account_id));
}

void Engine::warn_if_looser(long long account_id, const SessionState& s, const Rules& rules) {
  auto it = broker.find(account_id);
  if (it == broker.end() || !it->second.limits || !it->second.limits->daily_loss_auto_liq) return;
  const std::pair<double, double> now{rules.daily_loss_limit, *it->second.limits->daily_loss_auto_liq};
  const std::string text = looser_text(account_id, s);
  if (text.empty()) {
    it->second.looser_warned.reset();  // said again should it become looser later
    return;
  }
  if (it->second.looser_warned == now) return;
  it->second.looser_warned = now;
  log_->warn("{}", text);
}

void Engine::check_broker_limits(SessionState& s, const Rules& rules, std::vector<Alert>& out) {
  warn_if_looser(s.account_id, s, rules);
  const auto d = broker_distance(s.account_id, s);
  if (!d) return;
  if (d->daily_auto_liq && d->to_auto_liq) {
    const double share = *d->to_auto_liq / *d->daily_auto_liq * 100;
    if (int level = next_share(share, s.fired_broker_daily)) {
      s.fired_broker_daily = level;
      const double now = -(s.realized_pnl + s.open_pnl_now().value_or(0.0));
      const auto t = toned(texts::BROKER_DAILY);
      out.push_back(make_alert(fmt::format("broker_daily:{}", level), "urgent", "Broker auto-liquidation",
                               fmt::format(fmt::runtime(t), fmt::arg("auto", whole_dollars(*d->daily_auto_liq)),
                                           fmt::arg("now", whole_dollars(std::max(0.0, now))),
                                           fmt::arg("away", whole_dollars(std::max(0.0, *d->to_auto_liq))))));
    }
  }
  if (d->trailing_drawdown && d->to_trailing && d->trailing_threshold) {
    const double share = *d->to_trailing / *d->trailing_drawdown * 100;
    if (int level = next_share(share, s.fired_broker_trailing)) {
      s.fired_broker_trailing = level;
      const auto t = toned(texts::BROKER_TRAILING);
      out.push_back(make_alert(fmt::format("broker_trailing:{}", level), "urgent", "Trailing drawdown",
                               fmt::format(fmt::runtime(t), fmt::arg("netliq", whole_dollars(*s.net_liq)),
                                           fmt::arg("floor", whole_dollars(*d->trailing_threshold)),
                                           fmt::arg("away", whole_dollars(std::max(0.0, *d->to_trailing))))));
    }
  }
}

std::vector<Alert> Engine::on_broker_limits(const BrokerLimits& b) {
  BrokerAccount& acct = broker[b.account_id];
  if (acct.limits != b) {
    log_->info("broker limits for {}: daily auto-liquidation {} · trailing drawdown {}{}", account_name(b.account_id),
               b.daily_loss_auto_liq ? fmt::format("${:.0f}", *b.daily_loss_auto_liq) : "none",
               b.trailing_max_drawdown ? fmt::format("${:.0f}", *b.trailing_max_drawdown) : "none",
               b.trailing_max_drawdown_mode ? " (" + *b.trailing_max_drawdown_mode + ")" : "");
  }
  acct.limits = b;
  SessionState* s = states.find(b.account_id);
  if (s == nullptr || !s->day) {
    // No day yet to measure against; the comparison of the two daily limits needs none.
    SessionState blank(b.account_id);
    warn_if_looser(b.account_id, blank, rules_for(blank));
    return {};
  }
  std::vector<Alert> out;
  check_broker_limits(*s, rules_for(*s), out);
  return out;
}

void Engine::on_margin(const MarginUpdate& m) {
  BrokerAccount& acct = broker[m.account_id];
  acct.margin = m;
}

}  // namespace halvora
