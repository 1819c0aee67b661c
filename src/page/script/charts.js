// ---- Today's P&L curve: a step line per closed round trip, the loss levels and the target across.
const SEV_COLOR = { calm: COLORS.amber, urgent: COLORS.serious, critical: COLORS.red };
const CURVE_H = 110;
let curveDrawn = '';
let daysDrawn = '';

// Replaces the box's drawing only when it differs, so a push that changes nothing repaints nothing.
function paintSvg(box, html, last) {
  if (html !== last) $(box).innerHTML = html;
  return html;
}
function svgWidth(box) { return Math.max(200, Math.round($(box).clientWidth || 400)); }
const f1 = (x) => Math.round(x * 10) / 10;

function renderCurve(d, v) {
  const c = d.curve || {};
  const all = selected === 'all';
  const pts = (Array.isArray(c.points) ? c.points : [])
    .filter((p) => all || String(p[1]) === selected)
    .map((p) => [Number(p[0]), Number(all ? p[3] : p[2])]);
  const marks = (Array.isArray(c.marks) ? c.marks : []).filter((m) => all || String(m[1]) === selected);
  const limits = v.limits || {};
  const loss = isNum(v.loss_limit) ? v.loss_limit : (isNum(limits.daily_loss_limit) ? limits.daily_loss_limit : 0);
  const target = isNum(limits.daily_profit_target) ? limits.daily_profit_target : 0;
  const now = isNum(c.now) ? c.now : undefined;
  const current = Number(v.pnl) || 0;

  const xs = pts.map((p) => p[0]).concat(now !== undefined ? [now] : []);
  if (Array.isArray(c.span)) xs.push(c.span[0], c.span[1]);
  let x0 = xs.length ? Math.min(...xs) : 0;
  let x1 = xs.length ? Math.max(...xs) : 1;
  if (x1 - x0 < 30) { x0 -= 15; x1 += 15; }
  const ys = [0, current].concat(pts.map((p) => p[1]));
  if (loss > 0) ys.push(-loss);
  if (target > 0) ys.push(target);
  let y0 = Math.min(...ys);
  let y1 = Math.max(...ys);
  if (y1 - y0 < 1) { y0 -= 50; y1 += 50; }
  const padY = (y1 - y0) * 0.08;
  y0 -= padY; y1 += padY;

  const W = svgWidth('curve-box');
  const H = CURVE_H;
  const X = (t) => f1(4 + (t - x0) / (x1 - x0) * (W - 8));
  const Y = (p) => f1(H - 4 - (p - y0) / (y1 - y0) * (H - 8));
  const parts = [];
  parts.push('<svg id="curve-svg" width="' + W + '" height="' + H + '" viewBox="0 0 ' + W + ' ' + H + '" role="img" aria-label="Day P&amp;L curve">');
  parts.push('<line class="curve-zero" x1="0" x2="' + W + '" y1="' + Y(0) + '" y2="' + Y(0) + '" stroke="#3f3f46" stroke-width="1"/>');
  if (loss > 0) {
    for (const [lvl, col] of [[70, COLORS.amber], [90, COLORS.serious], [100, COLORS.red]]) {
      const y = Y(-loss * lvl / 100);
      parts.push('<line class="curve-limit" data-level="' + lvl + '" x1="0" x2="' + W + '" y1="' + y + '" y2="' + y +
        '" stroke="' + col + '" stroke-width="1" stroke-dasharray="' + (lvl === 100 ? '0' : '3 3') + '" opacity="0.8"/>');
    }
  }
  if (target > 0) {
    const y = Y(target);
    parts.push('<line class="curve-target" x1="0" x2="' + W + '" y1="' + y + '" y2="' + y + '" stroke="' + COLORS.green +
      '" stroke-width="1" stroke-dasharray="5 3" opacity="0.8"/>');
  }
  // The value in force at a moment: the last step at or before it.
  const valueAt = (t) => {
    let val = 0;
    for (const p of pts) { if (p[0] <= t) val = p[1]; }
    return val;
  };
  if (pts.length) {
    let path = 'M' + X(Math.min(x0, pts[0][0])) + ' ' + Y(0);
    for (const p of pts) path += ' H' + X(p[0]) + ' V' + Y(p[1]);
    const end = now !== undefined ? Math.max(now, pts[pts.length - 1][0]) : pts[pts.length - 1][0];
    path += ' H' + X(end);
    const col = current < 0 ? COLORS.red : COLORS.green;
    parts.push('<path id="curve-line" data-points="' + pts.length + '" d="' + path + '" fill="none" stroke="' + col +
      '" stroke-width="1.6"/>');
    for (const m of marks) {
      const t = Number(m[0]);
      parts.push('<circle class="curve-mark" data-sev="' + esc(m[2]) + '" cx="' + X(t) + '" cy="' + Y(valueAt(t)) +
        '" r="3.2" fill="' + (SEV_COLOR[m[2]] || COLORS.amber) + '"/>');
    }
    const nx = X(end);
    parts.push('<circle id="curve-now" cx="' + nx + '" cy="' + Y(current) + '" r="3.6" fill="' + col +
      '" stroke="#000" stroke-width="1"/>');
  } else {
    parts.push('<text class="none" x="' + f1(W / 2) + '" y="' + f1(H / 2 - 8) +
      '" text-anchor="middle" fill="#7e7e88" font-size="11">No closed trades yet today</text>');
  }
  parts.push('</svg>');
  curveDrawn = paintSvg('curve-box', parts.join(''), curveDrawn);
}

// ---- The last 30 recorded days: one bar each, clean and broken days marked, today outlined.
function renderDays(d, v) {
  const disc = d.discipline || {};
  const days = Array.isArray(disc.days) ? disc.days : [];
  const today = disc.today;
  const streak = Number(disc.streak) || 0;
  const best = Number(disc.best) || 0;
  const week = (selected === 'all' ? (d.agg || {}).week : null) || {};
  const weekPnl = selected === 'all' ? Number(week.pnl) || 0 : Number(v.week_pnl) || 0;
  const weekLimit = selected === 'all' ? week.limit : (v.limits || {}).weekly_loss_limit;
  const weekPct = selected === 'all' ? week.pct : v.week_pct;
  const hasLimit = isNum(weekLimit) && weekLimit > 0;
  const weekText = 'week ' + money(weekPnl) + (hasLimit ? ' of ' + money(-weekLimit) + ' (' + roundHalfUp(weekPct || 0) + '%)' : '');
  const clean = days.filter((r) => r[2] > 0 && r[3] === 0).length;
  const total = days.reduce((a, r) => a + (Number(r[1]) || 0), 0);

  const statsHtml = '<span>streak <b class="' + (streak > 0 ? 'c-green' : 'c-mut') + '" id="days-streak">' + streak +
    '</b> clean</span><span>best <b id="days-best">' + best + '</b></span>' +
    '<span id="days-week" class="' + (hasLimit && weekPct >= 70 ? 'c-red' : signClass(weekPnl)) + '">' + esc(weekText) + '</span>';
  setHtml('days-stats', statsHtml);
  // Each part keeps together on a narrow widget; only the separators may wrap.
  const lineParts = days.length
    ? [days.length + 'd ' + money(total), clean + ' clean', 'streak ' + streak, weekText]
    : ['no recorded days yet', weekText];
  const lineHtml = lineParts.map((p) => '<span class="days-part">' + esc(p) + '</span>').join(' · ');
  setHtml('days-line', lineHtml);

  const W = svgWidth('days-box');
  const H = 70;
  const parts = ['<svg id="days-svg" width="' + W + '" height="' + H + '" viewBox="0 0 ' + W + ' ' + H + '" role="img" aria-label="Last 30 days">'];
  if (!days.length) {
    parts.push('<text class="none" x="' + f1(W / 2) + '" y="' + (H / 2) +
      '" text-anchor="middle" fill="#7e7e88" font-size="11">No recorded days yet</text>');
  } else {
    const slots = 30;
    const slot = W / slots;
    const mid = 30;
    const half = 26;
    const peak = Math.max(1, ...days.map((r) => Math.abs(Number(r[1]) || 0)));
    parts.push('<line x1="0" x2="' + W + '" y1="' + mid + '" y2="' + mid + '" stroke="#3f3f46" stroke-width="1"/>');
    days.forEach((r, i) => {
      const pnl = Number(r[1]) || 0;
      const h = Math.max(1, Math.abs(pnl) / peak * half);
      const x = f1((slots - days.length + i) * slot + slot * 0.15);
      const w = f1(slot * 0.7);
      const y = pnl >= 0 ? f1(mid - h) : mid;
      const col = pnl > 0 ? COLORS.green : pnl < 0 ? COLORS.red : '#52525b';
      const isToday = r[0] === today;
      parts.push('<rect class="day-bar' + (isToday ? ' today' : '') + '" data-date="' + esc(r[0]) + '" x="' + x +
        '" y="' + y + '" width="' + w + '" height="' + f1(h) + '" fill="' + col + '"' +
        (isToday ? ' stroke="#fafafa" stroke-width="1"' : '') + '><title>' + esc(r[0]) + ' ' + esc(money(pnl)) + '</title></rect>');
      const kind = r[3] > 0 ? 'broken' : r[2] > 0 ? 'clean' : '';
      if (kind) {
        parts.push('<circle class="day-mark ' + kind + '" cx="' + f1(x + w / 2) + '" cy="' + (H - 5) + '" r="2.4" fill="' +
          (kind === 'clean' ? COLORS.green : COLORS.red) + '"/>');
      }
    });
  }
  parts.push('</svg>');
  daysDrawn = paintSvg('days-box', parts.join(''), daysDrawn);
}
