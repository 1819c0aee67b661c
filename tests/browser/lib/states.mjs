// Hand-written dashboard state messages, shaped as the server sends them.

export const LIMITS = {
  daily_loss_limit: 500, max_trades_per_day: 8, max_consecutive_losses: 3,
  cooldown_minutes: 15, revenge_window_seconds: 180, max_contracts: 4,
  weekly_loss_limit: 0, daily_profit_target: 0, profit_giveback_pct: 50, max_loss_per_trade: 0,
};

export function account(aid, name, over = {}) {
  const limits = { ...LIMITS, ...(over.limits || {}) };
  return {
    aid, name, pnl: 0, loss_limit: limits.daily_loss_limit, loss_pct: 0, limits,
    balance: null, last_fill: '', last_fill_ago_s: null, trades: 0, streak: 0, cooldown_left_s: 0,
    risk: null, positions: [], ...over, limits,
  };
}

function aggregate(accounts) {
  const most = (k) => accounts.reduce((m, a) => Math.max(m, a[k]), 0);
  const cooling = accounts.filter((a) => a.cooldown_left_s > 0)
    .sort((a, b) => b.cooldown_left_s - a.cooldown_left_s)[0];
  const risky = accounts.filter((a) => a.risk).sort((a, b) => a.risk.to_drawdown - b.risk.to_drawdown)[0];
  const limits = {};
  for (const k of Object.keys(LIMITS)) {
    const vals = accounts.map((a) => a.limits[k]);
    limits[k] = vals.length && vals.every((v) => v === vals[0]) ? vals[0] : null;
  }
  return {
    pnl: accounts.reduce((s, a) => s + a.pnl, 0), loss_pct: most('loss_pct'),
    trades: accounts.reduce((s, a) => s + a.trades, 0), streak: most('streak'),
    cooldown_left_s: most('cooldown_left_s'), cooldown_acct: cooling ? cooling.name : null,
    positions: accounts.flatMap((a) => a.positions), risk: risky ? risky.risk : null,
    risk_acct: risky ? risky.name : null, limits,
  };
}

/** A live, connected message; `over` replaces top-level keys, `agg` entries patch the roll-up. */
export function message({ accounts = [], agg = {}, ...over } = {}) {
  return {
    mode: 'live', env: 'demo', conn: { state: 'connected', detail: '' }, syncing: false,
    discipline: { streak: 0, best: 0, clean_days: 0, traded_days: 0, recent: [], breaks_today: 0, clean_today: false, grade: null },
    rules: { ...LIMITS, accounts: {} }, structure: { session_windows: [], instruments: {}, accounts: [] },
    autostart: false, snooze_left_s: 0, snoozes_used: 0, version: '0.2.4', needs_onboarding: false,
    breach: null, coach: { tone: 'blunt', speak: true, opacity: 100, edge: 'soft' }, sync_age: 2.4,
    now: '2026-03-02T14:40:00-05:00', tz: 'America/New_York', loss_limit: 500, max_trades: 8,
    max_consec: 3, max_contracts: 4, window: 'NY open', accounts,
    agg: { ...aggregate(accounts), ...agg }, alerts: [], fills: [], ...over,
  };
}

export const alert = (rule, severity, msg, acct = '', ts = '2026-03-02T14:39:00-05:00') =>
  ({ ts, severity, rule, message: msg, account: acct });
