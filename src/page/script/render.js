// ---- The selected view
function view(d) {
  const accounts = Array.isArray(d.accounts) ? d.accounts : [];
  if (selected !== 'all') {
    const a = accounts.find((x) => String(x.aid) === selected);
    if (a) {
      const copy = Object.assign({}, a);
      delete copy.cooldown_acct;
      return copy;
    }
    selected = 'all';  // the account is gone
  }
  // With one account the All view is that account, its own loss limit included (the roll-up has none);
  // the roll-up's extras (cooldown_acct, risk_acct) stay.
  if (accounts.length === 1) return Object.assign({}, d.agg || {}, accounts[0]);
  return d.agg || {};
}

function render(d) {
  lastData = d;
  const accounts = Array.isArray(d.accounts) ? d.accounts : [];
  const mode = d.mode;
  const state = (d.conn && d.conn.state) || '';
  const live = mode !== 'replay';

  // Opacity restore, once per page load.
  if (!opacityApplied && d.coach && isNum(d.coach.opacity) && d.coach.opacity < 100 && bridge()) {
    opacityApplied = true;
    callBridge('set_opacity', d.coach.opacity);
  }
  applySavedEdge(d);

  // A hidden page (the widget in the tray, a background tab) draws nothing. It still keeps the
  // connection bookkeeping and answers a breach, which brings the widget forward; the whole view
  // is drawn again as soon as it shows.
  if (document.visibilityState === 'hidden') {
    viewStale = true;
    renderConnect(d, live, state);
    renderBreach(d);
    return;
  }
  viewStale = false;

  const badge = $('mode-badge');
  setHidden(badge, mode === 'live' && state === 'connected');
  if (live) {
    setText(badge, state.replace('_', ' ').toUpperCase());
    setTone(badge, state === 'rejected' ? 'c-red' : 'c-mut');
  } else {
    setText(badge, 'REPLAY');
    setTone(badge, 'c-amber');
  }
  setText('env-badge', String(d.env || '').toUpperCase());

  const snooze = Number(d.snooze_left_s) || 0;
  const chip = $('snooze-chip');
  setHidden(chip, !(snooze > 0));
  if (snooze > 0) setText(chip, '\u23f8 ' + mmss(snooze));
  setText('s_snooze', snooze > 0 ? 'Resume call-outs now' : 'Pause call-outs · 15 min');

  // The first-run panel sits above every overlay; a standing breach closes it so the day-over
  // screen is never hidden (it opens again once the breach is gone).
  const onboardShowing = !$('onboard').hidden;
  if (d.needs_onboarding === true && !d.breach && !onboardShowing && !onboardedThisRun &&
      typeof window.showOnboard === 'function') {
    window.showOnboard();
  } else if (onboardShowing && (d.needs_onboarding === false || d.breach)) {
    setHidden('onboard', true);
  }

  if (d.version) {
    const used = Number(d.snoozes_used) || 0;
    setText('s_version', 'Halvora ' + d.version + (used > 0 ? ' · snoozed ' + used + 'x today' : ''));
  }

  renderRuleZone(d);
  renderClock(d);
  renderSyncAge(d, accounts);
  renderConnect(d, live, state);

  const v = view(d);
  setStyle(document.documentElement, '--sig', riskColor(Number(v.loss_pct) || 0));
  renderChips(d, accounts);
  renderHero(d, v, accounts);
  renderTiles(d, v);

  const win = $('session');
  setText(win, d.window ? d.window : 'Out of session');
  setTone(win, d.window ? 'c-green' : 'c-amber');
  renderPositions(v, accounts);

  renderBreach(d);
  renderCurve(d, v);
  renderDiscipline(d);
  renderDays(d, v);
  renderCockpit(d, v);
  renderFeed(d, accounts);
}

function renderRuleZone(d) {
  if (!d.tz || d.tz === ruleTz) return;
  ruleTz = d.tz;
  tzSuffix = tzLabel();
  const own = viewerZone();
  const rollover = ruleTz && ruleTz !== own ? nextRolloverLocal() + ' your time' : 'midnight';
  setText('s_tzline', 'Resets at ' + rollover + ' · ' + d.tz.replace(/_/g, ' ') +
    (d.tz === own ? ' (this computer)' : ' (set in config)'));
}

// The rail clock. Collapsed, the widget is a glance strip beside the charts: its live clock shows
// hours and minutes, so it redraws once a minute and not every second.
function clockLabel(d, iso) {
  if (d.mode === 'replay') return hhmm(d.now) + ' · SIM';
  return hhmm(iso, !hudCollapsed);
}

function renderClock(d) {
  const clock = $('clock');
  setText(clock, clockLabel(d, d.now));
  setTitle(clock, 'Your day rolls over at midnight ' + (d.tz || 'local') + (tzSuffix ? ' (' + tzSuffix + ')' : ''));
}

function renderSyncAge(d, accounts) {
  const el = $('sync-age');
  const state = d.conn && d.conn.state;
  if (d.mode !== 'live' || state !== 'connected' || !isNum(d.sync_age)) {
    setText(el, '');
    setTitle(el, 'seconds since last broker sync');
    setTone(el, null);
    return;
  }
  const a = roundHalfUp(d.sync_age);
  setText(el, a <= 10 ? 'LIVE' : a + 's');
  setTone(el, a <= 10 ? 'c-green' : a <= 60 ? 'c-amber' : 'c-red');
  const names = accounts.map((x) => x.name + (isNum(x.balance) ? ' ' + money(x.balance) : ''));
  const ago = (a <= 1 ? 'a moment' : a + 's') + ' ago';
  const feed = d.conn.feed, reason = d.conn.feed_reason;
  const how = feed === 'stream' ? 'Streaming from Tradovate · last heard ' + ago
    : reason ? 'Polling Tradovate (stream down: ' + reason + ') · polled ' + ago
    : 'Polled Tradovate ' + ago;
  // The open P&L comes from reads of its own, on their own clock.
  const open = [];
  if (isNum(d.open_age)) {
    const o = roundHalfUp(d.open_age);
    open.push('open P&L read ' + (o <= 1 ? 'a moment ago' : agoStr(o)));
  }
  setTitle(el, [how].concat(open, names).join(' · '));
}

function renderConnect(d, live, state) {
  const needToken = d.mode === 'live' && (state === 'waiting_token' || state === 'rejected');
  setHidden($('connect'), !needToken);
  if (needToken) {
    const refreshing = silentTried && !signedOut;  // after a sign-out nothing is refreshing
    setText('connect-label', refreshing ? 'RECONNECTING' : 'NOT CONNECTED');
    setText('connect-msg', refreshing ? 'Refreshing your Tradovate session…'
      : 'Sign in once. Read-only — nothing leaves this machine.');
  }
  // Only a real connection re-arms the silent re-capture and ends a sign-out: "connecting" may
  // still end in a refusal of the same stale token.
  if (state === 'connected') {
    silentTried = false;
    signedOut = false;
  }
}

function renderChips(d, accounts) {
  const box = $('chips');
  if (accounts.length <= 1) { setHtml(box, ''); return; }
  const agg = d.agg || {};
  const chipHtml = (id, name, pnl, warn) =>
    '<button type="button" class="chip' + (id === selected ? ' sel' : '') + '" data-id="' + esc(id) + '">' +
    (warn ? '<span class="warn"></span>' : '') + '<span class="cn">' + esc(name) + '</span>' +
    '<span class="cp ' + signClass(Number(pnl) || 0) + '">' + money(pnl) + '</span></button>';
  let html = chipHtml('all', 'All', agg.pnl, false);
  for (const a of accounts) {
    const warn = (Number(a.cooldown_left_s) || 0) > 0 || (Number(a.loss_pct) || 0) >= 100;
    html += chipHtml(String(a.aid), a.name, a.pnl, warn);
  }
  setHtml(box, html);
}

function renderHero(d, v, accounts) {
  const hero = $('hero-pnl');
  const rail = $('rail-pnl');
  if (d.syncing === true) {
    setText(hero, 'SYNCING…');
    setTone(hero, null);
  } else {
    const pnl = Number(v.pnl) || 0;
    const before = prevPnl[selected];
    const tick = before === undefined || before === pnl ? null : pnl > before ? 'up' : 'down';
    prevPnl[selected] = pnl;
    setText(hero, money(pnl));
    setTone(hero, signClass(pnl));
    setText(rail, money(pnl));
    setTone(rail, signClass(pnl));
    if (tick) {
      hero.classList.remove('flash-up', 'flash-down');
      void hero.offsetWidth;  // restart the animation even when the direction repeats
      hero.classList.add('flash-' + tick);
    }
  }

  // Hero sub-line: one shared limit or per-account limits.
  const limitOf = (a) => (isNum(a.loss_limit) ? a.loss_limit : d.loss_limit);
  const limits = accounts.map(limitOf);
  const uniform = limits.every((x) => x === limits[0]);
  let sub;
  if (selected === 'all' && accounts.length > 1) {
    // The shared account limit, not the global one: overrides can make them differ.
    sub = uniform ? accounts.length + ' accounts · ' + money(-limits[0]) + ' limit each'
      : accounts.length + ' accounts · per-account limits';
  } else {
    sub = money(-(isNum(v.loss_limit) ? v.loss_limit : Number(d.loss_limit) || 0)) + ' daily limit';
  }
  setText('hero-sub', sub);

  renderHeroOpen(d, v);
  renderGauge(d, v, accounts);
}

// ---- Open risk: the open P&L of the positions still on, and the broker's own limits.
const lossShare = (pnl, limit) => (limit > 0 && pnl < 0 ? -pnl / limit * 100 : 0);
const limitFor = (d, a) => (isNum(a.loss_limit) ? a.loss_limit : Number(d.loss_limit) || 0);

function renderHeroOpen(d, v) {
  const open = v.open_pnl;
  const shown = d.syncing !== true && isNum(open) && open !== 0;
  setHidden($('hero-open'), !shown);
  const rail = $('rail-open');
  if (!shown) {
    setKids(rail, '', () => []);
    return;
  }
  setKids(rail, money(open), () => [el('span', { class: 'c-mut' }, 'open'), ' ', el('span', { class: signClass(open) }, money(open))]);
  setText('hero-open-val', money(open));
  setTone($('hero-open-val'), signClass(open));
}

// Share of the daily limit that closing everything now would leave used: the worst account in view,
// realized plus open. Absent while no open P&L is known there.
function withOpenPct(d, v, accounts) {
  const blocks = selected === 'all' && accounts.length > 1 ? accounts : [v];
  if (!blocks.some((a) => isNum(a.open_pnl))) return undefined;
  let worst = 0;
  for (const a of blocks) {
    const open = isNum(a.open_pnl) ? a.open_pnl : 0;
    worst = Math.max(worst, lossShare((Number(a.pnl) || 0) + open, limitFor(d, a)));
  }
  return worst;
}

function renderGauge(d, v, accounts) {
  const pct = Number(v.loss_pct) || 0;
  const realized = Math.max(0, Math.min(pct, 100));
  setText('gauge-pct', roundHalfUp(pct) + '%');
  setStyle($('gauge-fill'), 'width', realized + '%');

  // Only the adverse open part is drawn, after the realized part: a winning position draws nothing.
  const total = withOpenPct(d, v, accounts);
  const worse = total !== undefined && roundHalfUp(total) > roundHalfUp(pct);
  const seg = $('gauge-open');
  setStyle(seg, 'width', (total === undefined ? 0 : Math.max(0, Math.min(total, 100) - realized)) + '%');
  setStyle(seg, '--hatch', riskColor(total || 0));
  const head = $('gauge-head-open');
  setHidden(head, !worse);
  if (worse) {
    setText(head, ' · ' + roundHalfUp(total) + '% with open');
    setTone(head, classFor(riskColor(total)));
  }
  renderBrokerMark(d, v, accounts);
}

// The broker's daily auto-liquidation as a post on the gauge, at its share of the trader's own limit.
function renderBrokerMark(d, v, accounts) {
  const b = v.broker;
  let owner = v;
  if (selected === 'all' && accounts.length > 1) owner = accounts.find((a) => a.name === (d.agg || {}).broker_acct) || {};
  const limit = limitFor(d, owner);
  const mark = $('gauge-broker');
  const row = document.querySelector('.broker-row');
  const known = !!b && isNum(b.daily_auto_liq) && b.daily_auto_liq > 0 && limit > 0;
  setHidden(mark, !known);
  setHidden(row, !known);
  if (!known) return;
  const share = b.daily_auto_liq / limit * 100;
  const beyond = share > 100;
  const at = Math.min(share, 100);
  setStyle(mark, 'left', at + '%');
  setClass(mark, 'beyond', beyond);
  const label = $('gauge-broker-label');
  setText(label, 'broker ' + money(-b.daily_auto_liq) + (beyond ? ' · ' + roundHalfUp(share) + '% ▸' : ''));
  // Kept inside the gauge: anchored at the post, leaning away from the nearer end.
  setStyle(label, 'left', at + '%');
  setStyle(label, 'transform', at > 80 ? 'translateX(-100%)' : at < 20 ? 'none' : 'translateX(-50%)');
  const tip = 'The broker auto-liquidates at ' + money(-b.daily_auto_liq) + ' today: ' + roundHalfUp(share) +
    '% of your ' + money(-limit) + ' daily limit' + (beyond ? ', past the end of this gauge' : '');
  setTitle(mark, tip);
  setTitle(label, tip);
}

function renderTiles(d, v) {
  const lim = v.limits || {};
  const known = (k) => (isNum(lim[k]) ? lim[k] : undefined);
  const maxTrades = known('max_trades_per_day');
  const maxLosses = known('max_consecutive_losses');
  const maxContracts = known('max_contracts');
  const trades = Number(v.trades) || 0;
  const streak = Number(v.streak) || 0;

  const tv = $('trades-val');
  setText(tv, String(trades));
  setTone(tv, selected !== 'all' && maxTrades !== undefined && trades > maxTrades ? 'c-red' : null);
  setText('trades-sub', maxTrades !== undefined ? 'of ' + maxTrades + ' max' : 'per-account limits');

  const sv = $('streak-val');
  setText(sv, String(streak));
  setTone(sv, maxLosses !== undefined && streak >= maxLosses ? 'c-amber' : null);
  setText('streak-sub', maxLosses !== undefined ? 'cooldown at ' + maxLosses : 'per-account limits');

  const left = Number(v.cooldown_left_s) || 0;
  if (left > 0) {
    setText('cool-val', mmss(left));
    cooldownDeadline = Date.now() + left * 1000;
    setText('cool-sub', (selected === 'all' && d.agg && d.agg.cooldown_acct) || 'hands off');
    setClass('tile-cool', 'active', true);
  } else {
    setText('cool-val', '—');
    cooldownDeadline = 0;
    setText('cool-sub', 'clear');
    setClass('tile-cool', 'active', false);
  }
  setText('cap-val', maxContracts !== undefined ? String(maxContracts) : '—');
}

function positionHtml(p, withAcct) {
  const net = Number(p.net) || 0;
  return (net > 0 ? '+' : '') + net + ' ' + esc(p.sym) + (withAcct ? ' <span class="c-mut">' + esc(p.acct) + '</span>' : '');
}

function renderPositions(v, accounts) {
  const list = Array.isArray(v.positions) ? v.positions : [];
  const withAcct = selected === 'all' && accounts.length > 1;
  setHtml('positions', list.length
    ? list.map((p) => positionHtml(p, withAcct)).join('  ·  ')
    : '<span class="c-mut">flat</span>');
}

function renderBreach(d) {
  const b = d.breach;
  const bar = $('breach-bar');
  const overlay = $('breach');
  if (!b) {
    breachAckTrades = undefined;
    breachShown = false;
    setHidden(bar, true);
    setHidden(overlay, true);
    return;
  }
  const acknowledged = breachAckTrades !== undefined && Number(b.trades) <= breachAckTrades;
  const week = b.kind === 'week';
  setText('breach-bar-text', (week ? 'WEEKLY LIMIT HIT — WEEK OVER · ' : 'LIMIT HIT — DAY OVER · ') + money(b.pnl) +
    ' of ' + money(-b.limit));
  setText('breach-tag', week ? 'WEEKLY LOSS LIMIT REACHED' : 'DAILY LOSS LIMIT REACHED');
  setText('breach-text', week
    ? 'The week is over. You set this limit for a week like this one — come back fresh on Monday.'
    : 'The day is over. You set this limit when you were thinking clearly — this is the moment it was for.');
  setText('breach-done', week ? "I'm done for this week" : "I'm done for today");
  setHidden(bar, false);
  if (acknowledged) {
    setHidden(overlay, true);
    return;
  }
  setText('breach-pnl', money(b.pnl));
  setText('breach-sub', (week ? 'your weekly limit was ' : 'your limit was ') + money(-b.limit) +
    (b.account ? ' · ' + b.account : ''));
  if (hudCollapsed) setCollapsed(false);
  setHidden(overlay, false);
  if (!breachShown) {
    breachShown = true;
    callBridge('bring_to_front');
  }
}

function renderDiscipline(d) {
  const disc = d.discipline;
  if (!disc) return;
  const grade = $('grade');
  const g = disc.grade;
  setText(grade, g || '—');
  setTone(grade, { A: 'pos', B: 'c-green', C: 'c-amber', D: 'c-serious', F: 'neg' }[g] || 'c-mut');

  const agg = d.agg || {};
  const trades = Number(agg.trades) || 0;
  const recap = $('recap');
  if (trades > 0) {
    const breaks = Number(disc.breaks_today) || 0;
    const pnl = Number(agg.pnl) || 0;
    const flags = breaks > 0
      ? '<span class="c-red">' + breaks + (breaks === 1 ? ' flag' : ' flags') + '</span>'
      : '<span class="c-green">clean</span>';
    setHtml(recap, '<span>' + trades + (trades === 1 ? ' trade' : ' trades') + ' · </span>' +
      '<span class="' + signClass(pnl) + '">' + money(pnl) + '</span><span> · </span>' + flags);
  } else {
    setHtml(recap, '<span class="c-mut">no trades yet today</span>');
  }
}

function renderCockpit(d, v) {
  const r = v.risk;
  const broker = v.broker && typeof v.broker === 'object' ? v.broker : null;
  const box = $('cockpit');
  setHidden(box, !r && !broker);
  setHidden($('tile-dd'), !r);
  setHidden($('tile-pay'), !r);
  renderBroker(d, broker);
  if (!r) return;
  const dd = isNum(r.dd_pct) ? r.dd_pct : 100;
  const ddVal = $('dd-val');
  setText(ddVal, money(r.to_drawdown));
  setTone(ddVal, (Number(r.to_drawdown) || 0) <= 0 ? 'c-red' : 'c-ink');
  const ddFill = $('dd-fill');
  setStyle(ddFill, 'width', Math.max(0, Math.min(dd, 100)) + '%');
  setStyle(ddFill, 'background-color', ddColor(dd));
  const who = selected === 'all' && d.agg && d.agg.risk_acct ? d.agg.risk_acct + ' · ' : '';
  setText('dd-sub', who + money(r.balance) + ' bal · ' + (r.trailing ? 'trailing' : 'static'));

  const p = isNum(r.payout_pct) ? r.payout_pct : 0;
  const payVal = $('pay-val');
  const reached = (Number(r.to_payout) || 0) <= 0;
  setText(payVal, reached ? 'reached' : money(r.to_payout));
  setTone(payVal, reached ? 'c-green' : 'c-ink');
  setStyle($('pay-fill'), 'width', Math.max(0, Math.min(p, 100)) + '%');
  setText('pay-sub', p + '% of target');
}

// Dollars left before one of the broker's levels, coloured at the shares it calls out at (25 and 10 %).
function leftFigure(el, left, whole) {
  if (!isNum(left)) {
    setText(el, '');
    return;
  }
  const share = whole > 0 ? left / whole * 100 : 0;
  setText(el, left <= 0 ? 'reached' : money(left) + ' left');
  setTone(el, left <= 0 || share <= 10 ? 'c-red' : share <= 25 ? 'c-serious' : 'c-ink');
}

// Text with its dollar figures kept whole: a line may break between words, never inside "−$1,000".
function setPhrase(id, ...parts) {
  const key = parts.map((p) => (typeof p === 'string' ? p : '\u0001' + p.text)).join('\u0002');
  setKids(id, key, () => parts.map((p) => (typeof p === 'string' ? p : el('span', { class: 'nw' }, p.text))));
}
const amount = (v) => ({ text: money(v) });

function renderBroker(d, b) {
  const card = $('broker-card');
  setHidden(card, !b);
  if (!b) return;
  const many = selected === 'all' && Array.isArray(d.accounts) && d.accounts.length > 1;
  setText('bk-who', many && d.agg && d.agg.broker_acct ? ' · ' + d.agg.broker_acct : '');

  const daily = isNum(b.daily_auto_liq) && b.daily_auto_liq > 0;
  setHidden($('bk-daily'), !daily);
  if (daily) {
    setPhrase('bk-daily-text', 'The broker liquidates at ', amount(-b.daily_auto_liq), ' today');
    leftFigure($('bk-daily-left'), b.to_auto_liq, b.daily_auto_liq);
  }

  const trail = isNum(b.trailing_drawdown) && b.trailing_drawdown > 0;
  setHidden($('bk-trail'), !trail);
  if (trail) {
    const mode = { EOD: 'end of day', RealTime: 'real time' }[b.trailing_mode];
    setPhrase('bk-trail-text', 'Trailing drawdown ', amount(b.trailing_drawdown), mode ? ' · ' + mode : '');
    const sub = [];
    if (isNum(b.trailing_threshold)) sub.push('liquidates at ', amount(b.trailing_threshold), ' net liq');
    if (isNum(b.net_liq)) sub.push(sub.length ? ' · now ' : 'now ', amount(b.net_liq));
    setPhrase('bk-trail-sub', ...sub);
    leftFigure($('bk-trail-left'), b.to_trailing, b.trailing_drawdown);
  }

  const margin = [];
  if (isNum(b.liq_only_level)) margin.push('liquidate-only at ', amount(b.liq_only_level));
  if (isNum(b.auto_liq_level)) margin.push(margin.length ? ' · auto-liquidation at ' : 'auto-liquidation at ', amount(b.auto_liq_level));
  const nothing = !daily && !trail && !margin.length;
  if (margin.length) setPhrase('bk-margin', 'Margin: ', ...margin);
  else setText('bk-margin', nothing ? 'The broker names no daily or trailing limit on this account.' : '');
  setHidden($('bk-margin'), !margin.length && !nothing);

  const looser = $('bk-looser');
  setHidden(looser, !(typeof b.looser === 'string' && b.looser));
  setText(looser, looser.hidden ? '' : b.looser);
}

let lastAlertSig;
function alertSig(a) { return a ? [a.ts, a.rule, a.message, a.account].join('\u0001') : ''; }

function renderFeed(d, accounts) {
  const all = Array.isArray(d.alerts) ? d.alerts : [];
  const sig = alertSig(all[0]);
  const grew = lastAlertSig !== undefined && all.length > 0 && sig !== lastAlertSig;
  lastAlertSig = sig;
  let shown = all;
  if (selected !== 'all') {
    const acct = accounts.find((x) => String(x.aid) === selected);
    shown = acct ? all.filter((a) => a.account === acct.name) : [];
  }
  setText('feed-count', shown.length ? String(shown.length) : '');
  const feed = $('feed');
  if (!shown.length) {
    setHtml(feed, emptyFeed(d));
    return;
  }
  const sevs = ['calm', 'urgent', 'critical'];
  setHtml(feed, shown.map((a, i) => {
    const coach = a.rule === 'Coach';
    const cls = 'alert sev-' + (sevs.includes(a.severity) ? a.severity : 'other') + (coach ? ' coach' : '') +
      (grew && i === 0 ? ' enter' : '');
    return '<div class="' + cls + '"><div class="head"><span class="rule">' + esc(a.rule) +
      (coach ? '<span class="ai"> ·  AI</span>' : '') + '</span><span class="ts">' + esc(hhmm(a.ts)) + '</span></div>' +
      '<div class="msg">' + esc(a.message) + '</div></div>';
  }).join(''));
}

function emptyFeed(d) {
  const quiet = '<div class="feed-empty">Quiet. Trade your plan.</div>';
  if (!(d.mode === 'live' && d.conn && d.conn.state === 'connected')) return quiet;
  const accounts = Array.isArray(d.accounts) ? d.accounts : [];
  if (!accounts.length) return '<div class="feed-empty">Connected — waiting for your account…</div>';
  const age = d.sync_age;
  const fresh = !isNum(age) ? '—' : age <= 10 ? 'just now' : roundHalfUp(age) + 's ago';
  let html = '<div class="watch-head">● WATCHING · checked ' + esc(fresh) + '</div>';
  for (const a of accounts) {
    const pos = (Array.isArray(a.positions) ? a.positions : [])
      .map((p) => ((Number(p.net) || 0) > 0 ? '+' : '') + (Number(p.net) || 0) + ' ' + p.sym).join(', ') || 'flat';
    const seen = a.last_fill
      ? 'last saw ' + a.last_fill + (isNum(a.last_fill_ago_s) ? ' · ' + agoStr(a.last_fill_ago_s) : '')
      : 'no trades yet today';
    const bal = isNum(a.balance) ? money(a.balance) : '—';
    html += '<div class="watch-row"><div>' + esc(a.name) + '</div><div class="wd">' +
      esc(bal + ' · ' + pos + ' · ' + seen) + '</div></div>';
  }
  return html + quiet;
}

// The connection dot's ring moves one step per heartbeat while it shows, in the same frame as the clock.
let pulseBeat = 0;
function pulseStep() {
  const dot = $('conn-dot');
  if (!dot.classList.contains('on') || hudCollapsed) return;
  pulseBeat = (pulseBeat + 1) % 3;
  dot.dataset.beat = String(pulseBeat);
}

// ---- Heartbeat: keeps the clock and a running cooldown moving between messages. Nothing to move
// while the page is hidden; collapsed, only the rail clock shows.
function heartbeat() {
  if (document.visibilityState === 'hidden') return;
  pulseStep();
  const d = lastData;
  if (!d) return;
  setText('clock', clockLabel(d, new Date().toISOString()));
  if (cooldownDeadline && !hudCollapsed) {
    const left = Math.max(0, roundHalfUp((cooldownDeadline - Date.now()) / 1000));
    setText('cool-val', left > 0 ? mmss(left) : '—');
    setClass('tile-cool', 'active', left > 0);
  }
}
