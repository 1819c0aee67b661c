// The real halvora binary replays a small day; the page shows it as a trader would see it.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { closeChromium, openBrowser, until } from './lib/chromium.mjs';
import { ROOT, fixture, startHalvora } from './lib/halvora.mjs';
import { RGB } from './lib/scripted.mjs';

const MINUS = '\u2212';
const ARTIFACTS = process.env.HALVORA_ARTIFACTS || path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');
const RGB_HEX = { green: '#10b981', red: '#ef4444' };
const binary = process.env.HALVORA_BINARY;
if (!binary) throw new Error('set HALVORA_BINARY, or start these tests through run.mjs <path to halvora>');
const running = [];
after(async () => {
  await closeChromium();
  for (const h of running) await h.stop();
});

async function replay(name, opts = {}) {
  const h = await startHalvora(binary, { fixturePath: fixture(name), ...opts });
  running.push(h);
  await h.replayDone();
  return h;
}

// Counts state frames, so a test can let the server's once-a-second push go by.
function countFrames() {
  window.__frames = 0;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', () => { window.__frames++; });
    }
  };
}

const text = (page, sel) => page.locator(sel).first().textContent();
const colorIs = (page, sel, rgb) => until(page, ([q, c]) => {
  const el = document.querySelector(q);
  return !!el && getComputedStyle(el).color === c;
}, [sel, rgb], `${sel} colour ${rgb}`);

describe('dashboard served by halvora, replaying two accounts', () => {
  test('full layout: replay badge, roll-up, chips, positions, the feed and a risk cockpit', async () => {
    const h = await replay('two_accounts.json');
    const b = await openBrowser({ width: 440, height: 980 });
    try {
      const page = await b.page();
      await page.addInitScript(countFrames);
      await page.goto(h.url);
      await until(page, () => document.querySelectorAll('#chips .chip').length === 3, null, 'three chips');
      assert.equal(await text(page, '#mode-badge'), 'REPLAY');
      await colorIs(page, '#mode-badge', RGB.amber);
      assert.equal(await text(page, '#env-badge'), 'DEMO');
      assert.equal(await text(page, '#clock'), '9:47:00 AM · SIM');
      assert.equal(await text(page, '#sync-age'), '');
      assert.equal(await page.locator('#connect').isVisible(), false);
      assert.deepEqual(await page.locator('#chips .chip').allTextContents(),
        [`All${MINUS}$100`, `APEX-50K-EVAL-7${MINUS}$200`, 'TPT-PA-22$100']);
      assert.equal(await text(page, '#hero-pnl'), `${MINUS}$100`);
      await colorIs(page, '#hero-pnl', RGB.red);
      assert.equal(await text(page, '#hero-sub'), `2 accounts · ${MINUS}$500 limit each`);
      assert.equal(await text(page, '#gauge-pct'), '40%');
      assert.equal(await text(page, '#trades-sub'), 'of 8 max');
      assert.equal(await text(page, '#session'), 'NY open');
      assert.equal(await text(page, '#positions'), '+1 NQZ6 APEX-50K-EVAL-7');
      const rules = await page.locator('#feed .alert .rule').allTextContents();
      assert.ok(rules.includes('Revenge trade'), `feed rules: ${rules}`);
      await colorIs(page, '#feed .alert.sev-urgent .rule', RGB.serious);
      assert.equal(await page.locator('#cockpit').isVisible(), true, 'the 50K account has a risk row');
      assert.equal(await text(page, '#dd-val'), '$2,300');
      assert.equal(await text(page, '#dd-sub'), 'APEX-50K-EVAL-7 · $49,800 bal · trailing');
      assert.equal(await text(page, '#pay-sub'), '0% of target');
      await page.screenshot({ path: path.join(ARTIFACTS, 'full.png'), fullPage: true });

      await page.locator('#chips .chip', { hasText: 'TPT-PA-22' }).click();
      assert.equal(await text(page, '#hero-pnl'), '$100');
      await colorIs(page, '#hero-pnl', RGB.green);
      assert.equal(await text(page, '#hero-sub'), `${MINUS}$500 daily limit`);
      assert.equal(await text(page, '#feed'), 'Quiet. Trade your plan.');
      assert.equal(await text(page, '#positions'), 'flat');
      assert.equal(await page.locator('#cockpit').isVisible(), false);

      // The server keeps pushing; the chosen view holds.
      const seen = await page.evaluate(() => window.__frames);
      await until(page, (n) => window.__frames > n, seen, 'next push');
      assert.equal(await text(page, '#hero-pnl'), '$100');
      assert.equal(await page.locator('#chips .chip.sel').textContent(), 'TPT-PA-22$100');
      await page.locator('#chips .chip', { hasText: 'APEX' }).click();
      assert.equal(await text(page, '#hero-pnl'), `${MINUS}$200`);
      assert.equal(await text(page, '#gauge-pct'), '40%');
    } finally {
      await b.close();
    }
  });

  test('compact layout for the widget window', async () => {
    const h = await replay('two_accounts.json');
    const b = await openBrowser({ width: 340, height: 560 });
    try {
      const page = await b.page();
      await page.goto(h.url + '?compact');
      await until(page, () => document.querySelectorAll('#chips .chip').length === 3, null, 'three chips');
      const layout = await page.evaluate(() => ({
        compact: document.body.classList.contains('compact'),
        appHeight: document.getElementById('app').getBoundingClientRect().height,
        scrolls: getComputedStyle(document.getElementById('main')).overflowY,
        mode: getComputedStyle(document.getElementById('mode-badge')).display !== 'none',
        env: getComputedStyle(document.getElementById('env-badge')).display !== 'none',
      }));
      assert.deepEqual(layout, { compact: true, appHeight: 560, scrolls: 'auto', mode: true, env: false });
      await page.screenshot({ path: path.join(ARTIFACTS, 'compact.png') });
    } finally {
      await b.close();
    }
  });
});

describe('dashboard served by halvora, past the daily loss limit', () => {
  test('the breach overlay takes over, and "I\'m done for today" leaves only the bar across pushes', async () => {
    const h = await replay('breach.json');
    const b = await openBrowser({ width: 440, height: 800 });
    try {
      const page = await b.page();
      await page.addInitScript(countFrames);
      await page.goto(h.url);
      await until(page, () => !document.getElementById('breach').hidden, null, 'breach overlay');
      assert.equal(await text(page, '#breach-pnl'), `${MINUS}$600`);
      assert.equal(await text(page, '#breach-sub'), `your limit was ${MINUS}$500 · LOSER-PA-3`);
      assert.equal(await text(page, '#breach-bar'), `● LIMIT HIT — DAY OVER · ${MINUS}$600 of ${MINUS}$500`);
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--sig')), '#ef4444');
      const rules = await page.locator('#feed .alert .rule').allTextContents();
      assert.ok(rules.includes('Daily loss limit'), `feed rules: ${rules}`);
      await page.screenshot({ path: path.join(ARTIFACTS, 'breach.png') });

      await page.click('#breach-done');
      const seen = await page.evaluate(() => window.__frames);
      await until(page, (n) => window.__frames >= n + 2, seen, 'two more pushes');
      assert.equal(await page.locator('#breach').isVisible(), false);
      assert.equal(await page.locator('#breach-bar').isVisible(), true);
    } finally {
      await b.close();
    }
  });
});

describe('dashboard served by halvora, one account with a loss limit of its own', () => {
  test('the All view states the account\'s limit, as the gauge and the breach overlay do', async () => {
    // Global limit 1,000; the one account is held to 500 by an override.
    const folder = mkdtempSync(path.join(os.tmpdir(), 'halvora-own-limit-'));
    const b = await openBrowser({ width: 440, height: 800 });
    let h;
    try {
      const shipped = readFileSync(path.join(ROOT, 'resources/config.yaml'), 'utf8');
      const config = shipped.replace(/^(\s*daily_loss_limit:)\s*500\s*$/m, '$1 1000');
      assert.notEqual(config, shipped, 'the shipped configuration names a loss limit of 500');
      writeFileSync(path.join(folder, 'config.yaml'), config);
      writeFileSync(path.join(folder, 'account_rules.json'), JSON.stringify({ 'LOSER-PA-3': { daily_loss_limit: 500 } }));
      h = await replay('breach.json', { configPath: path.join(folder, 'config.yaml') });
      const page = await b.page();
      await page.goto(h.url);
      await until(page, () => !document.getElementById('breach').hidden, null, 'breach overlay');
      assert.equal(await text(page, '#breach-sub'), `your limit was ${MINUS}$500 · LOSER-PA-3`);
      assert.equal(await page.locator('#chips .chip').count(), 0, 'one account, no chips');
      assert.equal(await text(page, '#hero-pnl'), `${MINUS}$600`);
      assert.equal(await text(page, '#hero-sub'), `${MINUS}$500 daily limit`);
      assert.equal(await text(page, '#gauge-pct'), '120%');
    } finally {
      await b.close();
      await h?.stop();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

describe('dashboard served by halvora, server restart', () => {
  test('the page goes grey, keeps the last view, and reconnects to the restarted server', async () => {
    const first = await replay('two_accounts.json');
    const b = await openBrowser();
    try {
      const page = await b.page();
      await page.goto(first.url);
      await until(page, () => document.getElementById('hero-pnl').textContent === '\u2212$100', null, 'first state');
      await until(page, () => document.getElementById('conn-dot').classList.contains('on'), null, 'dot on');
      await first.stop();
      await until(page, () => !document.getElementById('conn-dot').classList.contains('on'), null, 'dot grey');
      assert.equal(await text(page, '#hero-pnl'), `${MINUS}$100`);

      await replay('breach.json', { port: first.port });
      await until(page, () => document.getElementById('conn-dot').classList.contains('on'), null, 'dot on again');
      await until(page, () => document.getElementById('hero-pnl').textContent === '\u2212$600', null, 'new state');
      assert.equal(await page.locator('#chips .chip').count(), 0);
    } finally {
      await b.close();
    }
  });
});

// Friday and the Monday after, one account on NQ ($20 a point): fills as the broker sends them.
function weekFixture() {
  const frame = (entityType, entity) => ({ delay: 0, frame: { e: 'props', d: { entityType, eventType: 'Created', entity } } });
  const frames = [frame('account', { id: 5001, name: 'WEEK-PA-1', nickname: '', accountType: 'Customer', active: true }),
    frame('contract', { id: 5101, name: 'NQZ6', contractMaturityId: 52001 })];
  let id = 100;
  const trip = (day, open, close, price) => {
    for (const [action, ts, px] of [['Buy', open, 21000], ['Sell', close, price]]) {
      id += 1;
      const timestamp = `2026-12-${day}T${ts}:00.000Z`;
      frames.push(frame('order', { id, accountId: 5001, contractId: 5101, timestamp, action, ordStatus: 'Filled' }));
      frames.push(frame('fill', { id: id + 500, orderId: id, contractId: 5101, timestamp, action, qty: 1, price: px, active: true }));
    }
  };
  trip('11', '14:40', '14:41', 20980);  // Friday -400: over the per-trade cap
  trip('11', '14:50', '14:51', 20985);  // Friday -300: 70 % of the week
  trip('14', '14:40', '14:45', 21010);  // Monday +200: a new week
  trip('14', '15:00', '15:05', 20995);  // Monday -100
  return frames;
}

describe('dashboard served by halvora, a week crossing Monday', () => {
  test('the curve, the last days and the week restart on Monday', async () => {
    const folder = mkdtempSync(path.join(os.tmpdir(), 'halvora-week-'));
    try {
      const fixturePath = path.join(folder, 'week.json');
      writeFileSync(fixturePath, JSON.stringify(weekFixture()));
      const configPath = path.join(folder, 'config.yaml');
      writeFileSync(configPath, readFileSync(path.join(ROOT, 'resources/config.yaml'), 'utf8')
        .replace('weekly_loss_limit: 0', 'weekly_loss_limit: 1000')
        .replace('max_loss_per_trade: 0', 'max_loss_per_trade: 250'));
      const h = await replay('week.json', { fixturePath, configPath });
      const b = await openBrowser({ width: 440, height: 1200 });
      try {
        const page = await b.page();
        await page.goto(h.url);
        await until(page, () => document.querySelectorAll('#days-svg .day-bar').length === 2, null, 'two days');
        const bars = await page.locator('#days-svg .day-bar').evaluateAll((els) =>
          els.map((e) => [e.dataset.date, e.getAttribute('fill'), e.classList.contains('today')]));
        assert.deepEqual(bars, [['2026-12-11', RGB_HEX.red, false], ['2026-12-14', RGB_HEX.green, true]]);
        assert.equal(await page.locator('#days-svg .day-mark.broken').count(), 1);
        assert.equal(await page.locator('#days-svg .day-mark.clean').count(), 1);
        assert.equal(await text(page, '#days-streak'), '1');
        assert.equal(await text(page, '#days-week'), `week $100 of ${MINUS}$1,000 (0%)`);
        assert.equal(await page.locator('#curve-line').getAttribute('data-points'), '2');
        assert.equal(await page.locator('#curve-svg .curve-mark').count(), 0);
        // Friday's trades broke several rules at once, so the feed names them inside merged entries.
        const feed = (await page.locator('#feed .alert').allTextContents()).join('\n');
        assert.match(feed, /max loss per trade/i);
        assert.equal((feed.match(/weekly loss limit/gi) || []).length, 1, `Monday starts the week afresh:\n${feed}`);
        await page.screenshot({ path: path.join(ARTIFACTS, 'week-replay.png'), fullPage: true });
      } finally {
        await b.close();
      }
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
