// Today's P&L curve and the last 30 days, drawn from scripted state messages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { closeChromium, until } from './lib/chromium.mjs';
import { RGB, scriptedPage } from './lib/scripted.mjs';
import { LIMITS, account, message } from './lib/states.mjs';
import { startPageSource } from './lib/page_source.mjs';

const MINUS = '\u2212';
const ARTIFACTS = process.env.HALVORA_ARTIFACTS ||
  path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });
const source = await startPageSource();
after(async () => { await closeChromium(); await source.stop(); });

const RULES = { ...LIMITS, daily_loss_limit: 500, weekly_loss_limit: 1500, daily_profit_target: 400,
  profit_giveback_pct: 50, max_loss_per_trade: 250 };

// Two accounts' round trips through the morning: [minute, aid, account P&L, all P&L].
const POINTS = [[575, 17, 120, 120], [590, 18, -200, -80], [610, 17, -60, -260], [640, 18, -350, -410]];
const MARKS = [[590, 18, 'urgent'], [640, 18, 'critical']];

function day(date, pnl, trades, breaks) { return [date, pnl, trades, breaks]; }
const DAYS = [day('2026-02-24', 300, 4, 0), day('2026-02-25', -150, 3, 2), day('2026-02-26', 0, 0, 0),
  day('2026-02-27', 520, 5, 0), day('2026-03-02', -410, 4, 2)];

function state({ points = POINTS, marks = MARKS, days = DAYS, week = { pnl: -420, limit: 1500, pct: 28 }, ...over } = {}) {
  const a = account(17, 'Eval A', { pnl: -60, limits: RULES, week_pnl: -180, week_pct: 12 });
  const b = account(18, 'Eval B', { pnl: -350, loss_pct: 70, limits: RULES, week_pnl: -240, week_pct: 16 });
  const accounts = over.accounts ?? [a, b];
  return message({
    accounts,
    agg: { pnl: accounts.reduce((s, x) => s + x.pnl, 0), week, limits: RULES },
    curve: { span: [570, 960], now: 660, points, marks },
    discipline: { streak: 1, best: 3, clean_days: 2, traded_days: 4, recent: [], breaks_today: 2,
      clean_today: false, grade: 'C', today: '2026-03-02', days },
    ...over,
  });
}

// The drawn limit lines and the zero line by their heights.
const lineYs = (page) => page.evaluate(() => {
  const y = (el) => Number(el.getAttribute('y1'));
  const out = { zero: y(document.querySelector('#curve-svg .curve-zero')) };
  for (const l of document.querySelectorAll('#curve-svg .curve-limit')) out[l.dataset.level] = y(l);
  const t = document.querySelector('#curve-svg .curve-target');
  if (t) out.target = y(t);
  return out;
});

describe("today's P&L curve", () => {
  test('a step per round trip, the loss levels and the target across, breaks marked by severity', async () => {
    const s = await scriptedPage(source.url, { width: 440, height: 1100 });
    try {
      await s.push(state());
      const points = await s.page.locator('#curve-line').getAttribute('data-points');
      assert.equal(points, '4');
      const d = await s.page.locator('#curve-line').getAttribute('d');
      assert.equal((d.match(/V/g) || []).length, 4, d);
      const ys = await lineYs(s.page);
      // Heights are linear in dollars: 0, -350, -450, -500 and +400 keep their proportions.
      const per = (ys[100] - ys.zero) / 500;
      assert.ok(per > 0, 'losses drawn below zero');
      assert.ok(Math.abs(ys[70] - (ys.zero + per * 350)) < 0.2, JSON.stringify(ys));
      assert.ok(Math.abs(ys[90] - (ys.zero + per * 450)) < 0.2, JSON.stringify(ys));
      assert.ok(Math.abs(ys.target - (ys.zero - per * 400)) < 0.2, JSON.stringify(ys));
      const fills = await s.page.locator('#curve-svg .curve-mark').evaluateAll((els) => els.map((e) => e.getAttribute('fill')));
      assert.deepEqual(fills, ['#f97316', '#ef4444']);
      const stroke = await s.page.locator('#curve-line').getAttribute('stroke');
      assert.equal(stroke, '#ef4444', 'a red day draws red');
      assert.equal(await s.page.locator('#curve-now').count(), 1);

      // One account selected: only its steps and its marks.
      await s.page.click('#chips .chip[data-id="18"]');
      await s.push(state());
      assert.equal(await s.page.locator('#curve-line').getAttribute('data-points'), '2');
      assert.equal(await s.page.locator('#curve-svg .curve-mark').count(), 2);
      await s.page.click('#chips .chip[data-id="17"]');
      await s.push(state());
      assert.equal(await s.page.locator('#curve-svg .curve-mark').count(), 0);
      await s.page.click('#chips .chip[data-id="all"]');

      // The same message again leaves the drawing alone: no flicker from a steady state.
      await s.push(state());
      await s.page.evaluate(() => { window.__svg = document.getElementById('curve-svg'); });
      await s.push(state());
      assert.equal(await s.page.evaluate(() => window.__svg === document.getElementById('curve-svg')), true);
      await s.page.screenshot({ path: path.join(ARTIFACTS, 'curve-and-days.png'), fullPage: true });
    } finally {
      await s.close();
    }
  });

  test('an empty day says so and draws no line; without limits no level lines', async () => {
    const s = await scriptedPage(source.url, { width: 440, height: 900 });
    try {
      const one = account(17, 'Eval A', { limits: { ...LIMITS, daily_loss_limit: 0 }, loss_limit: 0 });
      await s.push(state({ points: [], marks: [], accounts: [one] }));
      assert.equal(await s.page.locator('#curve-line').count(), 0);
      assert.equal(await s.text('#curve-box'), 'No closed trades yet today');
      assert.equal(await s.page.locator('#curve-svg .curve-limit').count(), 0);
      assert.equal(await s.page.locator('#curve-svg .curve-target').count(), 0);
    } finally {
      await s.close();
    }
  });
});

describe('the last 30 days', () => {
  test('a bar per day by sign, clean and broken marks, today outlined, streak and week against the limit', async () => {
    const s = await scriptedPage(source.url, { width: 440, height: 1100 });
    try {
      await s.push(state());
      const bars = await s.page.locator('#days-svg .day-bar').evaluateAll((els) =>
        els.map((e) => [e.dataset.date, e.getAttribute('fill'), e.classList.contains('today'), Number(e.getAttribute('height'))]));
      assert.deepEqual(bars.map((b) => b[0]), DAYS.map((d) => d[0]));
      assert.deepEqual(bars.map((b) => b[1]), ['#10b981', '#ef4444', '#52525b', '#10b981', '#ef4444']);
      assert.deepEqual(bars.map((b) => b[2]), [false, false, false, false, true]);
      assert.ok(bars[3][3] > bars[0][3], 'taller for more money');
      assert.equal(await s.page.locator('#days-svg .day-mark.clean').count(), 2);
      assert.equal(await s.page.locator('#days-svg .day-mark.broken').count(), 2);
      assert.equal(await s.text('#days-streak'), '1');
      assert.equal(await s.text('#days-best'), '3');
      assert.equal(await s.text('#days-week'), `week ${MINUS}$420 of ${MINUS}$1,500 (28%)`);
      assert.equal(await s.visible('#days-line'), false);

      await s.push(state({ days: [], week: { pnl: 0, limit: null, pct: null } }));
      assert.equal(await s.page.locator('#days-svg .day-bar').count(), 0);
      assert.equal(await s.text('#days-box'), 'No recorded days yet');
      assert.equal(await s.text('#days-week'), 'week $0');

      await s.push(state({ days: [day('2026-03-02', 80, 1, 0)] }));
      assert.equal(await s.page.locator('#days-svg .day-bar').count(), 1);
      assert.equal(await s.page.locator('#days-svg .day-bar.today').count(), 1);
    } finally {
      await s.close();
    }
  });

  test('at 320 px the widget shows one summary line and nothing overflows', async () => {
    const s = await scriptedPage(source.url, { width: 320, height: 640, query: '?compact' });
    try {
      await s.push(state());
      assert.equal(await s.visible('#curve'), false);
      assert.equal(await s.visible('#days-svg'), false);
      assert.equal(await s.text('#days-line'), `5d $260 · 2 clean · streak 1 · week ${MINUS}$420 of ${MINUS}$1,500 (28%)`);
      const overflow = await s.page.evaluate(() => {
        const e = document.getElementById('days');
        return e.scrollWidth - e.clientWidth;
      });
      assert.ok(overflow <= 0, `days panel overflows by ${overflow}px`);
      await s.page.screenshot({ path: path.join(ARTIFACTS, 'days-compact-320.png') });
    } finally {
      await s.close();
    }
  });

  test('a full layout at 320 px keeps the charts inside the column', async () => {
    const s = await scriptedPage(source.url, { width: 320, height: 1000 });
    try {
      await s.push(state());
      const widths = await s.page.evaluate(() => ['curve', 'days'].map((id) => {
        const box = document.getElementById(id);
        const svg = box.querySelector('svg');
        return [box.clientWidth, svg ? svg.getBoundingClientRect().width : 0, box.scrollWidth - box.clientWidth];
      }));
      for (const [box, svg, over] of widths) {
        assert.ok(svg > 0 && svg <= box, `svg ${svg} in box ${box}`);
        assert.ok(over <= 0, `overflow ${over}`);
      }
      await s.page.screenshot({ path: path.join(ARTIFACTS, 'charts-320.png'), fullPage: true });
    } finally {
      await s.close();
    }
  });
});

describe('a spent week', () => {
  test('the day-over screen speaks of the week', async () => {
    const s = await scriptedPage(source.url, { width: 440, height: 800, bridge: true });
    try {
      await s.push(state({ breach: { account: 'Eval B', pnl: -1520, limit: 1500, pct: 101.3, trades: 4, kind: 'week' } }));
      await until(s.page, () => !document.getElementById('breach').hidden, null, 'breach overlay');
      assert.equal(await s.text('#breach-tag'), 'WEEKLY LOSS LIMIT REACHED');
      assert.equal(await s.text('#breach-sub'), `your weekly limit was ${MINUS}$1,500 · Eval B`);
      assert.equal(await s.text('#breach-bar'), `● WEEKLY LIMIT HIT — WEEK OVER · ${MINUS}$1,520 of ${MINUS}$1,500`);
      assert.equal(await s.text('#breach-done'), "I'm done for this week");
      await s.color('#breach-pnl', RGB.red);
      await s.page.screenshot({ path: path.join(ARTIFACTS, 'week-over.png') });
      await s.push(state({ breach: { account: 'Eval B', pnl: -600, limit: 500, pct: 120, trades: 5, kind: 'day' } }));
      assert.equal(await s.text('#breach-tag'), 'DAILY LOSS LIMIT REACHED');
      assert.equal(await s.text('#breach-done'), "I'm done for today");
    } finally {
      await s.close();
    }
  });
});
