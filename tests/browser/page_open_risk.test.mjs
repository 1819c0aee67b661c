// Open risk on the page: the open P&L beside the realized one, the open part of the loss gauge, the
// broker's own limits on the gauge and in the cockpit, the widget's one line, and the setting's field.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { closeChromium, until } from './lib/chromium.mjs';
import { RGB, scriptedPage } from './lib/scripted.mjs';
import { account, message } from './lib/states.mjs';
import { startPageSource } from './lib/page_source.mjs';
import { stubApi } from './lib/api_stub.mjs';

const MINUS = '\u2212';
const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');
const LOOSER = "Your daily limit ($500) is looser than the broker's auto-liquidation ($400) on APEX-50K-1: " +
  'the broker will stop you first';
const source = await startPageSource();
after(async () => { await closeChromium(); await source.stop(); });

// The broker block as the server writes it, every member known.
const broker = (over = {}) => ({
  daily_auto_liq: 400, to_auto_liq: 40, trailing_drawdown: 2500, trailing_mode: 'EOD', trailing_threshold: 47500,
  to_trailing: 2140, net_liq: 49640, auto_liq_level: 46500, liq_only_level: 47000, looser: LOOSER, ...over,
});
const one = (over) => message({ accounts: [account(7, 'APEX-50K-1', over)] });
const styleWidth = (s, id) => s.page.evaluate((i) => document.getElementById(i).style.width, id);

describe('open risk, scripted states', () => {
  let s;
  before(async () => { s = await scriptedPage(source.url); });
  after(async () => { await s?.close(); });

  test('the hero shows the open P&L beside the realized only while it is known and not zero', async () => {
    const cases = [
      { name: 'not read yet', over: { pnl: -100, open_pnl: null }, shown: false },
      { name: 'flat', over: { pnl: -100, open_pnl: 0 }, shown: false },
      { name: 'losing', over: { pnl: -100, open_pnl: -420 }, shown: true, text: `open ${MINUS}$420`, color: RGB.red },
      { name: 'winning', over: { pnl: -100, open_pnl: 1234.5 }, shown: true, text: 'open $1,235', color: RGB.green },
    ];
    for (const c of cases) {
      await s.push(one(c.over));
      assert.equal(await s.visible('#hero-open'), c.shown, c.name);
      assert.equal(await s.text('#hero-pnl'), `${MINUS}$100`, `${c.name}: the realized figure stays as it was`);
      if (!c.shown) continue;
      assert.equal(await s.text('#hero-open'), c.text, c.name);
      await s.color('#hero-open-val', c.color);
    }
    await s.push(message({ syncing: true, accounts: [account(7, 'APEX-50K-1', { open_pnl: -50 })] }));
    assert.equal(await s.visible('#hero-open'), false, 'hidden while syncing');

    // All accounts: the roll-up's sum; one account chosen: its own.
    const two = message({
      accounts: [account(1, 'A-1', { pnl: -50, open_pnl: -300 }), account(2, 'B-2', { pnl: 20, open_pnl: 50 })],
      agg: { open_pnl: -250 },
    });
    await s.push(two);
    assert.equal(await s.text('#hero-open'), `open ${MINUS}$250`);
    await s.page.locator('#chips .chip', { hasText: 'B-2' }).click();
    assert.equal(await s.text('#hero-open'), 'open $50');
    await s.page.locator('#chips .chip', { hasText: 'All' }).click();
  });

  test('the gauge hatches only the adverse open part, after the realized part', async () => {
    const cases = [
      { name: 'open loss on a realized loss', pnl: -100, pct: 20, open: -260, fill: '20%', seg: '52%', head: ' · 72% with open', hatch: '#f59e0b' },
      { name: 'open loss eats a realized gain', pnl: 200, pct: 0, open: -300, fill: '0%', seg: '20%', head: ' · 20% with open', hatch: '#10b981' },
      { name: 'winning position', pnl: -100, pct: 20, open: 50, fill: '20%', seg: '0%', head: null },
      { name: 'beyond the limit: the bar ends', pnl: -400, pct: 80, open: -300, fill: '80%', seg: '20%', head: ' · 140% with open', hatch: '#ef4444' },
      { name: 'realized already past it', pnl: -600, pct: 120, open: -100, fill: '100%', seg: '0%', head: ' · 140% with open', hatch: '#ef4444' },
      { name: 'nothing read', pnl: -100, pct: 20, open: null, fill: '20%', seg: '0%', head: null },
    ];
    for (const c of cases) {
      await s.push(one({ pnl: c.pnl, loss_pct: c.pct, open_pnl: c.open }));
      assert.equal(await styleWidth(s, 'gauge-fill'), c.fill, c.name);
      assert.equal(await styleWidth(s, 'gauge-open'), c.seg, c.name);
      assert.equal(await s.text('#gauge-pct'), Math.round(c.pct) + '%', `${c.name}: the realized share keeps its place`);
      assert.equal(await s.visible('#gauge-head-open'), c.head !== null, c.name);
      if (c.head) assert.equal(await s.text('#gauge-head-open'), c.head, c.name);
      if (c.hatch) {
        const hatch = await s.page.evaluate(() => document.getElementById('gauge-open').style.getPropertyValue('--hatch'));
        assert.equal(hatch, c.hatch, c.name);
      }
    }
    const look = await s.page.evaluate(() => getComputedStyle(document.getElementById('gauge-open')).backgroundImage);
    assert.match(look, /^repeating-linear-gradient/, 'the open part is hatched');

    // All accounts: the worst account with its open P&L against the worst realized share.
    await s.push(message({
      accounts: [account(1, 'A-1', { pnl: -100, loss_pct: 20, open_pnl: -260 }), account(2, 'B-2', { pnl: -300, loss_pct: 60 })],
    }));
    assert.equal(await styleWidth(s, 'gauge-fill'), '60%');
    assert.equal(await styleWidth(s, 'gauge-open'), '12%');
  });

  test("the broker's auto-liquidation is a post on the gauge at its share of the trader's limit", async () => {
    const geometry = () => s.page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const track = box('gauge-track'), mark = box('gauge-broker'), label = box('gauge-broker-label');
      return { at: (mark.left + mark.width / 2 - track.left) / track.width * 100, trackRight: track.right, trackLeft: track.left,
        labelLeft: label.left, labelRight: label.right, ticks: [...document.querySelectorAll('.ticks span')].map((e) => e.textContent) };
    });
    await s.push(one({ pnl: -100, loss_pct: 20, broker: broker() }));
    let g = await geometry();
    assert.ok(Math.abs(g.at - 80) < 0.6, `post at ${g.at}%`);
    assert.equal(await s.text('#gauge-broker-label'), `broker ${MINUS}$400`);
    assert.deepEqual(g.ticks, ['70', '90', '100']);
    assert.equal(await s.page.locator('#gauge-broker').getAttribute('title'),
      `The broker auto-liquidates at ${MINUS}$400 today: 80% of your ${MINUS}$500 daily limit`);

    // Past the trader's own limit: held at the gauge's end, and the label says how far.
    await s.push(one({ pnl: -100, loss_pct: 20, broker: broker({ daily_auto_liq: 750, looser: null }) }));
    g = await geometry();
    assert.ok(g.at > 99 && g.at <= 100, `post at ${g.at}%`);
    assert.equal(await s.page.locator('#gauge-broker.beyond').count(), 1);
    assert.equal(await s.text('#gauge-broker-label'), `broker ${MINUS}$750 · 150% ▸`);
    assert.ok(g.labelRight <= g.trackRight + 0.5 && g.labelLeft >= g.trackLeft, 'the label stays inside the gauge');

    // A low level leans right instead of running off the start.
    await s.push(one({ broker: broker({ daily_auto_liq: 25 }) }));
    g = await geometry();
    assert.ok(g.labelLeft >= g.trackLeft - 0.5, 'the label stays inside the gauge');

    for (const b of [null, broker({ daily_auto_liq: null })]) {
      await s.push(one({ broker: b }));
      assert.equal(await s.visible('#gauge-broker'), false);
      assert.equal(await s.visible('.broker-row'), false);
    }

    // All accounts: the roll-up names the account nearest its level, measured on that account's limit.
    await s.push(message({
      accounts: [account(1, 'A-1', { broker: broker({ daily_auto_liq: 900 }) }),
        account(2, 'B-2', { limits: { daily_loss_limit: 1000 }, broker: broker({ daily_auto_liq: 600 }) })],
      agg: { broker: broker({ daily_auto_liq: 600 }), broker_acct: 'B-2' },
    }));
    g = await geometry();
    assert.ok(Math.abs(g.at - 60) < 0.6, `post at ${g.at}%`);
  });

  test("the cockpit states the broker's limits, and the looser limit once", async () => {
    await s.push(one({ pnl: -100, open_pnl: -260, broker: broker() }));
    assert.equal(await s.visible('#cockpit'), true, 'shown for the broker alone');
    assert.equal(await s.visible('#tile-dd'), false, 'no risk row, no drawdown tile');
    assert.equal(await s.text('#bk-daily-text'), `The broker liquidates at ${MINUS}$400 today`);
    assert.equal(await s.text('#bk-daily-left'), '$40 left');
    await s.color('#bk-daily-left', RGB.red);
    assert.equal(await s.text('#bk-trail-text'), 'Trailing drawdown $2,500 · end of day');
    assert.equal(await s.text('#bk-trail-sub'), 'liquidates at $47,500 net liq · now $49,640');
    assert.equal(await s.text('#bk-trail-left'), '$2,140 left');
    await s.color('#bk-trail-left', RGB.ink);
    assert.equal(await s.text('#bk-margin'), 'Margin: liquidate-only at $47,000 · auto-liquidation at $46,500');
    assert.equal(await s.visible('#bk-looser'), true);
    assert.equal(await s.text('#bk-looser'), LOOSER);
    const copies = await s.page.evaluate((t) => [...document.querySelectorAll('body *')]
      .filter((e) => e.childElementCount === 0 && e.textContent.includes(t)).length, LOOSER);
    assert.equal(copies, 1, 'the looser sentence stands once');
    assert.equal(await s.text('#bk-who'), '', 'one account: no name needed');

    const cases = [
      { name: 'a quarter left', b: { to_auto_liq: 100 }, left: '$100 left', color: RGB.serious },
      { name: 'well away', b: { to_auto_liq: 101 }, left: '$101 left', color: RGB.ink },
      { name: 'at the level', b: { to_auto_liq: -5 }, left: 'reached', color: RGB.red },
    ];
    for (const c of cases) {
      await s.push(one({ broker: broker(c.b) }));
      assert.equal(await s.text('#bk-daily-left'), c.left, c.name);
      await s.color('#bk-daily-left', c.color);
    }

    // Only what the broker named is said.
    await s.push(one({ broker: broker({ trailing_drawdown: null, auto_liq_level: null, liq_only_level: null, looser: null,
      trailing_mode: null, to_auto_liq: null }) }));
    assert.equal(await s.visible('#bk-daily'), true);
    assert.equal(await s.text('#bk-daily-left'), '');
    for (const sel of ['#bk-trail', '#bk-margin', '#bk-looser']) assert.equal(await s.visible(sel), false, sel);
    await s.push(one({ broker: broker({ trailing_threshold: null, to_trailing: null, net_liq: null, trailing_mode: 'RealTime',
      daily_auto_liq: null }) }));
    assert.equal(await s.visible('#bk-daily'), false);
    assert.equal(await s.text('#bk-trail-text'), 'Trailing drawdown $2,500 · real time');
    assert.equal(await s.text('#bk-trail-sub'), '');
    const nothing = Object.fromEntries(Object.keys(broker()).map((k) => [k, null]));
    await s.push(one({ broker: nothing }));
    assert.equal(await s.text('#bk-margin'), 'The broker names no daily or trailing limit on this account.');
    await s.push(one({ broker: null }));
    assert.equal(await s.visible('#cockpit'), false);

    // The drawdown tiles and the broker card together; in the All view the card names its account.
    const risk = { to_drawdown: 2300, dd_pct: 92, balance: 49800, trailing: true, to_payout: 3000, payout_pct: 0 };
    await s.push(message({
      accounts: [account(1, 'APEX-50K-1', { risk, broker: broker() }), account(2, 'B-2')],
      agg: { broker: broker(), broker_acct: 'APEX-50K-1' },
    }));
    assert.equal(await s.visible('#tile-dd'), true);
    assert.equal(await s.visible('#broker-card'), true);
    assert.equal(await s.text('#bk-who'), ' · APEX-50K-1');
    await s.page.locator('#chips .chip', { hasText: 'B-2' }).click();
    assert.equal(await s.visible('#cockpit'), false);
    await s.page.locator('#chips .chip', { hasText: 'All' }).click();
  });

  test('the sync-age tooltip says when the open P&L was last read', async () => {
    const accounts = [account(1, 'EVAL-1', { balance: 50210 })];
    const conn = { state: 'connected', detail: '', feed: 'stream', feed_reason: '' };
    const cases = [
      { age: 2.4, tip: 'Streaming from Tradovate · last heard 3s ago · open P&L read 2s ago · EVAL-1 $50,210' },
      { age: 0.6, tip: 'Streaming from Tradovate · last heard 3s ago · open P&L read a moment ago · EVAL-1 $50,210' },
      { age: 125, tip: 'Streaming from Tradovate · last heard 3s ago · open P&L read 2m ago · EVAL-1 $50,210' },
      { age: null, tip: 'Streaming from Tradovate · last heard 3s ago · EVAL-1 $50,210' },
    ];
    for (const c of cases) {
      await s.push(message({ sync_age: 3, open_age: c.age, accounts, conn }));
      assert.equal(await s.page.locator('#sync-age').getAttribute('title'), c.tip, `open_age ${c.age}`);
    }
  });
});

describe('open risk in the widget', () => {
  // The widget's default width, a common narrower one, and its minimum.
  for (const width of [430, 340, 300]) {
    test(`at ${width} px the P&L line stays one line, open figure included, expanded and collapsed`, async () => {
      const w = await scriptedPage(source.url, { bridge: true, query: '?compact', width, height: 640 });
      try {
        // The widest figures a day under the limit brings: four digits each.
        await w.push(message({ accounts: [account(7, 'APEX-50K-1', { pnl: -1234, loss_pct: 82, open_pnl: -1420,
          limits: { daily_loss_limit: 1500 }, broker: broker({ daily_auto_liq: 1600, looser: null }) })] }));
        const line = await w.page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect();
          const hero = box('#hero'), pnl = box('#hero-pnl'), open = box('#hero-open-val'), cap = box('#hero-open .cap');
          const m = getComputedStyle(document.getElementById('hero-pnl'));
          return { pnlH: pnl.height + parseFloat(m.marginTop) + parseFloat(m.marginBottom), rowH: box('.hero-row').height, openRight: open.right, heroRight: hero.right - 15,
            sameLine: open.top >= pnl.top && open.bottom <= pnl.bottom + 1, capAbove: cap.bottom <= open.top + 1,
            openLeft: open.left, pnlRight: pnl.right,
            scrollX: document.scrollingElement.scrollWidth <= window.innerWidth };
        });
        assert.equal(await w.text('#hero-open'), `open ${MINUS}$1,420`);
        assert.equal(line.rowH, line.pnlH, `no second line: ${JSON.stringify(line)}`);
        assert.ok(line.sameLine && line.capAbove, `beside the realized figure: ${JSON.stringify(line)}`);
        assert.ok(line.openRight <= line.heroRight + 0.5, `inside the card: ${JSON.stringify(line)}`);
        assert.ok(line.openLeft >= line.pnlRight + 4, `apart from the realized figure: ${JSON.stringify(line)}`);
        assert.ok(line.scrollX, 'nothing runs off to the side');
        // The picture once the bars and the accent have eased into place.
        await until(w.page, () => {
          const share = (id) => document.getElementById(id).getBoundingClientRect().width /
            document.getElementById('gauge-track').getBoundingClientRect().width;
          return Math.abs(share('gauge-open') - 0.18) < 0.005 &&
            getComputedStyle(document.getElementById('gauge-fill')).backgroundColor === 'rgb(245, 158, 11)';
        }, null, 'the gauge settled');
        await w.page.screenshot({ path: path.join(ARTIFACTS, `open-risk-widget-${width}.png`) });

        await until(w.page, () => document.body.classList.contains('in-app'), null, 'in-app decided');
        await w.page.click('#collapse');
        const rail = await w.page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect();
          const bar = box('#dragbar'), gear = box('#gear'), open = box('#rail-open'), pnl = box('#rail-pnl');
          return { barH: bar.height, gearRight: gear.right, width: window.innerWidth, openTop: open.top, pnlTop: pnl.top,
            openBottom: open.bottom, barBottom: bar.bottom, shown: getComputedStyle(document.getElementById('rail-open')).display };
        });
        assert.equal(await w.text('#rail-open'), `open ${MINUS}$1,420`);
        assert.notEqual(rail.shown, 'none');
        assert.ok(rail.barH <= 44.5, `the rail keeps its height: ${JSON.stringify(rail)}`);
        assert.ok(rail.gearRight <= rail.width, `the gear stays on screen: ${JSON.stringify(rail)}`);
        assert.ok(rail.openBottom <= rail.barBottom, `one line: ${JSON.stringify(rail)}`);
        await w.page.setViewportSize({ width, height: 54 });
        await w.page.screenshot({ path: path.join(ARTIFACTS, `open-risk-rail-${width}.png`) });
      } finally {
        await w.close();
      }
    });
  }
});

describe('open risk setting in the panel', () => {
  test('the field shows the setting, refuses bad input and sends one value on change', async () => {
    const s = await scriptedPage(source.url);
    try {
      const api = await stubApi(s.page, {});
      await s.push(message({ accounts: [account(7, 'EVAL-7')], open_risk_seconds: 2 }));
      await s.page.click('#gear');
      assert.equal(await s.page.inputValue('#s_open_risk_seconds'), '2');
      const result = () => s.text('#s_open_risk_result');
      const change = async (v) => {
        await s.page.fill('#s_open_risk_seconds', v);
        await s.page.press('#s_open_risk_seconds', 'Enter');
      };

      await change('');
      assert.equal(await result(), 'Needs a number of seconds (0 = off).');
      assert.equal(api.to('/api/open-risk').length, 0, 'nothing sent');

      const cases = [
        { value: '0.5', reply: { status: 400, json: { error: 'open_risk_seconds must be 0 (off) or at least 1, not 0.5' } },
          text: 'open_risk_seconds must be 0 (off) or at least 1, not 0.5', color: RGB.red },
        { value: '5', reply: { json: { ok: true, saved: true, open_risk_seconds: 5 } }, text: 'Every 5 s. Saved — applied now.', color: RGB.green },
        { value: '0', reply: { json: { ok: true, saved: false, open_risk_seconds: 0 } },
          text: 'Off. Applied (couldn\u2019t write the file).', color: RGB.green },
        { value: '3', reply: { status: 500, json: {} }, text: 'Could not save.', color: RGB.red },
        { value: '4', reply: { abort: true }, text: 'Network error.', color: RGB.red },
      ];
      for (const [i, c] of cases.entries()) {
        api.set('/api/open-risk', c.reply);
        await change(c.value);
        await api.called('/api/open-risk', i + 1);
        await until(s.page, (t) => document.getElementById('s_open_risk_result').textContent === t, c.text, c.text);
        await s.color('#s_open_risk_result', c.color);
        assert.deepEqual(api.to('/api/open-risk')[i].body, { open_risk_seconds: Number(c.value) }, c.value);
      }

      // Its own setting: never part of a rules save, and shown again from the state on reopening.
      api.set('/api/rules', { json: { ok: true, saved: true } });
      await s.page.click('#s_save');
      await api.called('/api/rules');
      assert.equal('open_risk_seconds' in api.to('/api/rules')[0].body, false);
      await until(s.page, () => document.getElementById('settings').hidden, null, 'the panel closed after the save');
      await s.push(message({ accounts: [account(7, 'EVAL-7')], open_risk_seconds: 1.5 }));
      await s.page.click('#gear');
      assert.equal(await s.page.inputValue('#s_open_risk_seconds'), '1.5');
      assert.equal(await result(), '');
    } finally {
      await s.close();
    }
  });
});
