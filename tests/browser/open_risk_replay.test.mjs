// The real halvora binary replays a day with positions still open, the broker's cash-balance snapshots,
// its auto-liquidation settings and a margin snapshot: the page shows the open risk as a trader sees it,
// and the open-risk setting saved from the panel lands in config.yaml.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { closeChromium, openBrowser, until } from './lib/chromium.mjs';
import { ROOT, fixture, startHalvora } from './lib/halvora.mjs';
import { RGB } from './lib/scripted.mjs';

const MINUS = '\u2212';
const ARTIFACTS = process.env.HALVORA_ARTIFACTS || path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');
const SHIPPED = path.join(ROOT, 'resources/config.yaml');
const LOOSER = "Your daily limit ($500) is looser than the broker's auto-liquidation ($400) on APEX-50K-OPEN-1: " +
  'the broker will stop you first';
const binary = process.env.HALVORA_BINARY;
if (!binary) throw new Error('set HALVORA_BINARY, or start these tests through run.mjs <path to halvora>');
const running = [];
const folders = [];
after(async () => {
  await closeChromium();
  for (const h of running) await h.stop();
  for (const f of folders) rmSync(f, { recursive: true, force: true });
});

async function replay(name, opts = {}) {
  const h = await startHalvora(binary, { fixturePath: fixture(name), ...opts });
  running.push(h);
  await h.replayDone();
  return h;
}
const text = (page, sel) => page.locator(sel).first().textContent();
const colorIs = (page, sel, rgb) => until(page, ([q, c]) => {
  const el = document.querySelector(q);
  return !!el && getComputedStyle(el).color === c;
}, [sel, rgb], `${sel} colour ${rgb}`);

// Where the gauge draws things, as shares of its track's width in per cent.
function gaugeGeometry() {
  const box = (id) => document.getElementById(id).getBoundingClientRect();
  const track = box('gauge-track'), fill = box('gauge-fill'), open = box('gauge-open'), post = box('gauge-broker');
  const share = (px) => Math.round(px / track.width * 1000) / 10;
  return { fill: share(fill.width), open: share(open.width), openStart: share(open.left - track.left),
    post: share(post.left + post.width / 2 - track.left) };
}

// Waits out the bars' easing: every share within half a per cent of the wanted one.
async function gaugeIs(page, want) {
  try {
    await page.waitForFunction(([fn, w]) => {
      const g = new Function('return (' + fn + ')()')();
      return Object.keys(w).every((k) => Math.abs(g[k] - w[k]) < 0.5);
    }, [gaugeGeometry.toString(), want], { timeout: 10000, polling: 50 });
  } catch (e) {
    assert.deepEqual(await page.evaluate(gaugeGeometry), want, 'the gauge never settled there');
  }
}

describe('open risk served by halvora, replaying open positions and the broker limits', () => {
  test('full layout: the open P&L, the hatched open part, the broker post and the cockpit', async () => {
    const h = await replay('open_risk.json');
    const b = await openBrowser({ width: 440, height: 1400 });
    try {
      const page = await b.page();
      await page.goto(h.url);
      await until(page, () => document.querySelectorAll('#chips .chip').length === 3, null, 'three chips');

      // All accounts: −$260 on the NQ still open, +$150 on the ES.
      assert.equal(await text(page, '#hero-pnl'), `${MINUS}$100`);
      assert.equal(await text(page, '#hero-open'), `open ${MINUS}$110`);
      await colorIs(page, '#hero-open-val', RGB.red);
      // The worst account: 20 % realized, 72 % with its open loss; its broker stops it at $400 of $500.
      await gaugeIs(page, { fill: 20, open: 52, openStart: 20, post: 80 });
      assert.equal(await text(page, '#gauge-pct'), '20%');
      assert.equal(await text(page, '#gauge-head-open'), ' · 72% with open');
      assert.equal(await text(page, '#gauge-broker-label'), `broker ${MINUS}$400`);

      assert.equal(await text(page, '#bk-who'), ' · APEX-50K-OPEN-1');
      assert.equal(await text(page, '#bk-daily-text'), `The broker liquidates at ${MINUS}$400 today`);
      assert.equal(await text(page, '#bk-daily-left'), '$40 left');
      await colorIs(page, '#bk-daily-left', RGB.red);
      assert.equal(await text(page, '#bk-trail-text'), 'Trailing drawdown $2,500 · end of day');
      assert.equal(await text(page, '#bk-trail-sub'), 'liquidates at $47,500 net liq · now $49,640');
      assert.equal(await text(page, '#bk-trail-left'), '$2,140 left');
      assert.equal(await text(page, '#bk-margin'), 'Margin: liquidate-only at $47,000 · auto-liquidation at $46,500');
      assert.equal(await text(page, '#bk-looser'), LOOSER);
      assert.equal(await page.locator('#bk-looser').isVisible(), true);

      // The engine's call-outs reach the feed; the looser limit stays out of it.
      const rules = await page.locator('#feed .alert .rule').allTextContents();
      assert.ok(rules.includes('Open loss') && rules.includes('Broker auto-liquidation'), `feed rules: ${rules}`);
      assert.doesNotMatch(await text(page, '#feed'), /looser/);
      await page.screenshot({ path: path.join(ARTIFACTS, 'open-risk-full.png'), fullPage: true });

      // The second account: a winning position draws nothing, and its broker level lies past its own limit.
      await page.locator('#chips .chip', { hasText: 'TPT-PA-9' }).click();
      assert.equal(await text(page, '#hero-pnl'), '$0');
      assert.equal(await text(page, '#hero-open'), 'open $150');
      await colorIs(page, '#hero-open-val', RGB.green);
      await gaugeIs(page, { fill: 0, open: 0, openStart: 0, post: 99.7 });
      assert.equal(await page.locator('#gauge-head-open').isVisible(), false);
      assert.equal(await text(page, '#gauge-broker-label'), `broker ${MINUS}$750 · 150% ▸`);
      assert.equal(await text(page, '#bk-daily-left'), '$900 left');
      assert.equal(await page.locator('#bk-trail').isVisible(), false);
      assert.equal(await page.locator('#bk-looser').isVisible(), false);
      await page.screenshot({ path: path.join(ARTIFACTS, 'open-risk-second-account.png') });
    } finally {
      await b.close();
    }
  });

  test('widget: the open P&L joins the realized on one line at the widget\'s widths', async () => {
    const h = await replay('open_risk.json');
    for (const width of [430, 300]) {
      const b = await openBrowser({ width, height: 680 });
      try {
        const page = await b.page();
        await page.goto(h.url + '?compact');
        await until(page, () => document.getElementById('hero-open-val').textContent !== '', null, 'open P&L shown');
        await gaugeIs(page, { fill: 20, open: 52, post: 80 });
        const line = await page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect();
          const pnl = box('#hero-pnl'), open = box('#hero-open-val'), hero = box('#hero');
          return { sameRow: open.top >= pnl.top && open.bottom <= pnl.bottom + 1, inside: open.right <= hero.right - 14,
            wraps: [...document.querySelectorAll('.hero-row > *')].some((e) => e.getClientRects().length > 1) };
        });
        assert.deepEqual(line, { sameRow: true, inside: true, wraps: false }, `width ${width}`);
        await page.screenshot({ path: path.join(ARTIFACTS, `open-risk-widget-replay-${width}.png`) });
      } finally {
        await b.close();
      }
    }
  });
});

describe('open-risk setting against halvora', () => {
  test('a refusal writes nothing; a new interval lands in its own line and comes back after a restart', async () => {
    const folder = mkdtempSync(path.join(os.tmpdir(), 'halvora-open-risk-'));
    folders.push(folder);
    const config = path.join(folder, 'config.yaml');
    copyFileSync(SHIPPED, config);
    const session = async (fn) => {
      const h = await startHalvora(binary, { fixturePath: fixture('empty.json'), configPath: config });
      const b = await openBrowser({ width: 440, height: 1000 });
      try {
        const page = await b.page();
        await page.goto(h.url);
        await until(page, () => typeof lastData !== 'undefined' && !!lastData, null, 'first state');
        await page.click('#gear');
        await fn(page);
      } finally {
        await b.close();
        await h.stop();
      }
    };
    const change = async (page, value, want) => {
      await page.fill('#s_open_risk_seconds', value);
      await page.press('#s_open_risk_seconds', 'Enter');
      await until(page, (t) => document.getElementById('s_open_risk_result').textContent === t, want, want);
    };

    await session(async (page) => {
      assert.equal(await page.inputValue('#s_open_risk_seconds'), '2');
      await change(page, '0.5', 'open_risk_seconds must be 0 (off) or at least 1, not 0.5');
      assert.equal(readFileSync(config, 'utf8'), readFileSync(SHIPPED, 'utf8'), 'a refusal writes nothing');
      await change(page, '7', 'Every 7 s. Saved — applied now.');
      await until(page, () => lastData.open_risk_seconds === 7, null, 'the next push carries it');
    });
    const before = readFileSync(SHIPPED, 'utf8').split('\n');
    const now = readFileSync(config, 'utf8').split('\n');
    assert.equal(now.length, before.length, 'comments and layout kept');
    assert.deepEqual(before.map((line, i) => [line, now[i]]).filter(([a, c]) => a !== c),
      [['open_risk_seconds: 2', 'open_risk_seconds: 7']]);
    await session(async (page) => {
      assert.equal(await page.inputValue('#s_open_risk_seconds'), '7');
    });
  });
});
