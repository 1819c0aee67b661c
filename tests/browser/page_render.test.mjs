// What a trader sees for a given state message: scripted feeds over the page the server serves.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeChromium, until } from './lib/chromium.mjs';
import { RGB, scriptedPage } from './lib/scripted.mjs';
import { account, alert, message } from './lib/states.mjs';
import { startPageSource } from './lib/page_source.mjs';

const MINUS = '\u2212';
const source = await startPageSource();
after(async () => { await closeChromium(); await source.stop(); });
const pageUrl = () => source.url;

describe('dashboard page, scripted states', () => {
  let s;
  before(async () => { s = await scriptedPage(pageUrl(), { bridge: true }); });
  after(async () => { await s?.close(); });

  test('before the first message every region shows its initial text and nothing is fetched from outside', async () => {
    const initial = {
      '#clock': '—', '#mode-badge': '—', '#env-badge': '—', '#hero-pnl': '—', '#gauge-pct': '—',
      '#trades-val': '—', '#streak-val': '—', '#cool-val': '—', '#cool-sub': 'clear', '#cap-val': '—',
      '#session': '—', '#grade': '—', '#recap': '—', '#feed': 'Quiet. Trade your plan.',
      '#breach-bar': '● LIMIT HIT — DAY OVER', '#breach-pnl': '—',
    };
    for (const [sel, want] of Object.entries(initial)) assert.equal(await s.text(sel), want, sel);
    assert.equal(await s.page.title(), 'Halvora');
    assert.equal(await s.visible('#breach-bar'), false);
    assert.equal(await s.visible('#cockpit'), false);
    assert.equal(await s.visible('#breach'), false);
    assert.equal(await s.page.locator('#chips > *').count(), 0);
    // The socket opened (mocked), so the dot is green and pulsing.
    await until(s.page, () => document.getElementById('conn-dot').classList.contains('on'), null, 'dot on');
    const origin = new URL(pageUrl()).origin;
    assert.deepEqual(s.requests.filter((u) => !u.startsWith(origin)), []);
    assert.equal(await s.page.evaluate(() => PRESETS && typeof PRESETS === 'object'), true);
  });

  test('money, durations and escaping', async () => {
    const got = await s.page.evaluate(() => ({
      money: [1234.5, -0.4, 0, -1050, 2.5, -2.5, 1234567.49, 999.5].map(money),
      ago: [0, 59, 60, 89, 90, 3599, 3600, 5399, 5400].map(agoStr),
      esc: esc(`<a href="x" title='y'>&</a>`),
    }));
    assert.deepEqual(got.money, ['$1,235', `${MINUS}$0`, '$0', `${MINUS}$1,050`, '$3', `${MINUS}$3`, '$1,234,567', '$1,000']);
    assert.deepEqual(got.ago, ['0s ago', '59s ago', '1m ago', '1m ago', '2m ago', '60m ago', '1h ago', '1h ago', '2h ago']);
    assert.equal(got.esc, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
  });

  test('loss share drives the accent, the gauge and the hero colour', async () => {
    const cases = [
      { pct: 0, pnl: 0, gauge: '0%', accent: '#10b981', width: '0%' },
      { pct: 69.5, pnl: -347.5, gauge: '70%', accent: '#10b981', width: '69.5%' },
      { pct: 70, pnl: -350, gauge: '70%', accent: '#f59e0b', width: '70%' },
      { pct: 89.9, pnl: -449.5, gauge: '90%', accent: '#f59e0b', width: '89.9%' },
      { pct: 90, pnl: -450, gauge: '90%', accent: '#f97316', width: '90%' },
      { pct: 100, pnl: -500, gauge: '100%', accent: '#ef4444', width: '100%' },
      { pct: 134, pnl: -670, gauge: '134%', accent: '#ef4444', width: '100%' },
    ];
    for (const c of cases) {
      await s.push(message({ accounts: [account(7, 'EVAL-7', { pnl: c.pnl, loss_pct: c.pct })] }));
      const got = await s.page.evaluate(() => ({
        accent: document.documentElement.style.getPropertyValue('--sig'),
        width: document.getElementById('gauge-fill').style.width,
      }));
      assert.equal(await s.text('#gauge-pct'), c.gauge, `gauge at ${c.pct}`);
      assert.equal(got.accent, c.accent, `accent at ${c.pct}`);
      assert.equal(got.width, c.width, `fill at ${c.pct}`);
    }
    assert.equal(await s.text('#hero-pnl'), `${MINUS}$670`);
    await s.color('#hero-pnl', RGB.red);
    await s.push(message({ accounts: [account(7, 'EVAL-7', { pnl: -0.4 })] }));
    assert.equal(await s.text('#hero-pnl'), `${MINUS}$0`);
    await s.color('#hero-pnl', RGB.red);
    await s.push(message({ accounts: [account(7, 'EVAL-7', { pnl: 0 })] }));
    assert.doesNotMatch(await s.page.locator('#hero-pnl').getAttribute('class'), /pos|neg/, 'no colour at zero');
  });

  test('a P&L change flashes the hero, again even in the same direction', async () => {
    await s.load();
    await s.push(message({ accounts: [account(7, 'EVAL-7', { pnl: 10 })] }));
    assert.equal(await s.page.locator('#hero-pnl.flash-up, #hero-pnl.flash-down').count(), 0, 'no flash on the first value');
    const seen = [];
    for (const pnl of [20, 30, -5]) {
      await s.page.evaluate(() => { window.__flashes = 0; document.getElementById('hero-pnl').addEventListener('animationstart', () => window.__flashes++, { once: true }); });
      await s.push(message({ accounts: [account(7, 'EVAL-7', { pnl })] }));
      await until(s.page, () => window.__flashes === 1, null, `flash for ${pnl}`);
      seen.push(await s.page.locator('#hero-pnl').getAttribute('class'));
    }
    assert.deepEqual(seen.map((c) => c.match(/flash-\w+/)[0]), ['flash-up', 'flash-up', 'flash-down']);
  });

  test('before any account: syncing while connected, $0 otherwise, no common limits', async () => {
    await s.load();
    await s.push(message({ syncing: true }));
    assert.equal(await s.text('#hero-pnl'), 'SYNCING…');
    assert.equal(await s.text('#gauge-pct'), '0%');
    assert.equal(await s.text('#trades-sub'), 'per-account limits');
    assert.equal(await s.text('#streak-sub'), 'per-account limits');
    assert.equal(await s.text('#cap-val'), '—');
    assert.equal(await s.text('#feed'), 'Connected — waiting for your account…');
    assert.equal(await s.visible('#mode-badge'), false);
    assert.equal(await s.text('#sync-age'), 'LIVE');
    await s.color('#sync-age', RGB.green);
    assert.equal(await s.page.locator('#chips > *').count(), 0);

    await s.push(message({ conn: { state: 'connecting', detail: '' } }));
    assert.equal(await s.text('#hero-pnl'), '$0');
    assert.equal(await s.text('#mode-badge'), 'CONNECTING');
    assert.equal(await s.text('#sync-age'), '');
    assert.equal(await s.text('#feed'), 'Quiet. Trade your plan.');
    assert.equal(await s.text('#hero-sub'), `${MINUS}$500 daily limit`);
  });

  test('mode badge, connect panel and sync age follow the connection', async () => {
    const cases = [
      { conn: 'waiting_token', badge: 'WAITING TOKEN', color: RGB.mut, connect: true },
      { conn: 'rejected', badge: 'REJECTED', color: RGB.red, connect: true },
      { conn: 'connecting', badge: 'CONNECTING', color: RGB.mut, connect: false },
      { mode: 'replay', conn: 'replay', badge: 'REPLAY', color: RGB.amber, connect: false },
    ];
    for (const c of cases) {
      await s.push(message({ mode: c.mode || 'live', conn: { state: c.conn, detail: '' } }));
      assert.equal(await s.text('#mode-badge'), c.badge);
      assert.equal(await s.visible('#mode-badge'), true);
      await s.color('#mode-badge', c.color);
      assert.equal(await s.visible('#connect'), c.connect, `connect panel for ${c.conn}`);
      assert.equal(await s.text('#sync-age'), '');
    }
    const ages = [
      { age: 1.2, text: 'LIVE', color: RGB.green, tip: 'Polled Tradovate a moment ago' },
      { age: 10.4, text: 'LIVE', color: RGB.green, tip: 'Polled Tradovate 10s ago' },
      { age: 10.5, text: '11s', color: RGB.amber, tip: 'Polled Tradovate 11s ago' },
      { age: 60.4, text: '60s', color: RGB.amber, tip: 'Polled Tradovate 60s ago' },
      { age: 61, text: '61s', color: RGB.red, tip: 'Polled Tradovate 61s ago' },
    ];
    const accounts = [account(1, 'EVAL-1', { balance: 50210 }), account(2, 'PA-2')];
    for (const a of ages) {
      await s.push(message({ sync_age: a.age, accounts }));
      assert.equal(await s.text('#sync-age'), a.text);
      await s.color('#sync-age', a.color);
      assert.equal(await s.page.locator('#sync-age').getAttribute('title'), `${a.tip} · EVAL-1 $50,210 · PA-2`);
    }
    const feeds = [
      { feed: 'stream', reason: '', tip: 'Streaming from Tradovate · last heard 3s ago' },
      { feed: 'poll', reason: 'no frame from the broker for 10s',
        tip: 'Polling Tradovate (stream down: no frame from the broker for 10s) · polled 3s ago' },
    ];
    for (const f of feeds) {
      await s.push(message({ sync_age: 3, accounts, conn: { state: 'connected', detail: 'userId 7', feed: f.feed, feed_reason: f.reason } }));
      assert.equal(await s.page.locator('#sync-age').getAttribute('title'), `${f.tip} · EVAL-1 $50,210 · PA-2`);
    }
  });

  test('two accounts: chips, view switching, per-account limits and the filtered feed', async () => {
    await s.load();
    const a = account(11, 'APEX-50K-1', {
      pnl: -120, loss_pct: 12, trades: 4, limits: { max_trades_per_day: 3, daily_loss_limit: 1000 }, cooldown_left_s: 90,
      positions: [{ sym: 'NQZ6', net: 2, avg: 1, acct: 'APEX-50K-1' }],
    });
    const b = account(12, 'TPT <b>PA</b>', {
      pnl: 80.5, trades: 1, limits: { max_trades_per_day: 6 }, positions: [{ sym: 'ESZ6', net: -1, avg: 1, acct: 'TPT <b>PA</b>' }],
    });
    const alerts = [alert('Revenge trade', 'urgent', 'Re-entry 40s after a loss.', 'APEX-50K-1'), alert('Trade count', 'calm', 'Sixth trade.', 'TPT <b>PA</b>')];
    await s.push(message({ accounts: [a, b], alerts }));

    const chips = s.page.locator('#chips .chip');
    assert.deepEqual(await chips.allTextContents(), [`All${MINUS}$40`, `APEX-50K-1${MINUS}$120`, 'TPT <b>PA</b>$81']);
    assert.equal(await s.page.locator('#chips .chip.sel').textContent(), `All${MINUS}$40`);
    assert.equal(await s.page.locator('#chips .chip').nth(1).locator('.warn').count(), 1, 'cooldown dot');
    assert.equal(await s.page.locator('#chips .chip').nth(2).locator('.warn').count(), 0);
    assert.equal(await s.page.locator('#chips b').count(), 0, 'names are text, not markup');
    assert.equal(await s.text('#hero-sub'), '2 accounts · per-account limits');
    assert.equal(await s.text('#trades-val'), '5');
    assert.equal(await s.text('#trades-sub'), 'per-account limits');
    await s.color('#trades-val', RGB.ink);
    assert.equal(await s.text('#cool-sub'), 'APEX-50K-1');
    assert.equal(await s.text('#positions'), '+2 NQZ6 APEX-50K-1  ·  -1 ESZ6 TPT <b>PA</b>');
    assert.equal(await s.text('#feed-count'), '2');

    await chips.nth(1).click();
    assert.equal(await s.page.locator('#chips .chip.sel').textContent(), `APEX-50K-1${MINUS}$120`);
    assert.equal(await s.text('#hero-pnl'), `${MINUS}$120`);
    assert.equal(await s.text('#hero-sub'), `${MINUS}$1,000 daily limit`);
    assert.equal(await s.text('#trades-sub'), 'of 3 max');
    await s.color('#trades-val', RGB.red);
    assert.equal(await s.text('#cool-sub'), 'hands off');
    assert.equal(await s.text('#positions'), '+2 NQZ6');
    assert.equal(await s.text('#feed-count'), '1');
    assert.equal(await s.page.locator('#feed .alert .msg').allTextContents().then((x) => x.join('|')), 'Re-entry 40s after a loss.');

    // The selected account disappears: back to All.
    await s.push(message({ accounts: [b, account(13, 'NEW-13')] }));
    assert.equal(await s.page.locator('#chips .chip.sel').textContent(), 'All$81');
    assert.equal(await s.text('#hero-sub'), `2 accounts · ${MINUS}$500 limit each`);
    // Equal account limits that differ from the global one: the accounts' own limit is shown.
    const big = { limits: { daily_loss_limit: 2000 } };
    await s.push(message({ accounts: [account(12, 'B', big), account(13, 'C', big)] }));
    assert.equal(await s.text('#hero-sub'), `2 accounts · ${MINUS}$2,000 limit each`);

    await s.push(message({ accounts: [b] }));
    assert.equal(await s.page.locator('#chips > *').count(), 0, 'one account, no chip row');
    assert.equal(await s.text('#trades-sub'), 'of 6 max');
    // One account with a loss limit of its own: the All view states that limit, not the global one.
    await s.push(message({ accounts: [account(14, 'D', { pnl: -150, loss_pct: 15, limits: { daily_loss_limit: 1000 } })] }));
    assert.equal(await s.text('#hero-sub'), `${MINUS}$1,000 daily limit`);
    assert.equal(await s.text('#gauge-pct'), '15%');
  });

  test('tiles, session strip and the cooldown countdown between messages', async () => {
    await s.load();
    await s.push(message({ window: null, accounts: [account(7, 'EVAL-7', { streak: 3, cooldown_left_s: 754 })] }));
    assert.equal(await s.text('#session'), 'Out of session');
    await s.color('#session', RGB.amber);
    assert.equal(await s.text('#streak-val'), '3');
    await s.color('#streak-val', RGB.amber);
    assert.equal(await s.text('#streak-sub'), 'cooldown at 3');
    assert.equal(await s.text('#cap-val'), '4');
    assert.match(await s.text('#cool-val'), /^12:3[34]$/);
    assert.equal(await s.page.locator('#tile-cool.active').count(), 1);
    await s.color('#cool-val', RGB.amber);
    assert.equal(await s.text('#positions'), 'flat');

    await s.push(message({ accounts: [account(7, 'EVAL-7', { streak: 2, cooldown_left_s: 1 })] }));
    assert.equal(await s.text('#session'), 'NY open');
    await s.color('#session', RGB.green);
    await s.color('#streak-val', RGB.ink);
    // No further message: the heartbeat runs it out.
    await until(s.page, () => document.getElementById('cool-val').textContent === '—', null, 'cooldown ran out');
    assert.equal(await s.page.locator('#tile-cool.active').count(), 0);
    await s.color('#cool-val', RGB.ink);
    await s.push(message({ accounts: [account(7, 'EVAL-7')] }));
    assert.equal(await s.text('#cool-val'), '—');
    assert.equal(await s.text('#cool-sub'), 'clear');
  });

  test('snooze chip shows the time left and a click resumes the call-outs', async () => {
    const posted = [];
    await s.page.route('**/api/snooze', async (route) => {
      posted.push(route.request().postDataJSON());
      await route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
    });
    await s.push(message({ snooze_left_s: 125.7 }));
    assert.equal(await s.text('#snooze-chip'), '\u23f8 2:05');
    assert.equal(await s.text('#s_snooze'), 'Resume call-outs now');
    await s.page.click('#snooze-chip');
    for (let i = 0; i < 100 && !posted.length; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(posted, [{ cancel: true }]);
    await s.push(message({ snooze_left_s: 0 }));
    assert.equal(await s.visible('#snooze-chip'), false);
    assert.equal(await s.text('#s_snooze'), 'Pause call-outs · 15 min');
    await s.page.unroute('**/api/snooze');
  });

  test('coach feed cards: severity colours, AI styling, text never becomes markup', async () => {
    await s.load();
    const evil = `<img src=x onerror="window.__pwned=1">`;
    const alerts = [
      alert('Coach', 'critical', 'Breathe before the next one.'),
      alert('Daily loss', 'critical', `Limit hit ${evil}`),
      alert('Loss streak', 'urgent', 'Three in a row.'),
      alert('Trade count', 'calm', 'Sixth trade.'),
      alert(`Odd ${evil}`, 'weird', 'Unknown severity.'),
    ];
    await s.push(message({ accounts: [account(7, 'EVAL-7')], alerts: alerts.slice(1) }));
    assert.equal(await s.page.locator('#feed .alert.enter').count(), 0, 'the first message does not animate');
    await s.push(message({ accounts: [account(7, 'EVAL-7')], alerts }));
    const cards = s.page.locator('#feed .alert');
    assert.equal(await cards.count(), 5);
    assert.equal(await s.text('#feed-count'), '5');
    assert.equal(await s.page.locator('#feed .alert.enter').count(), 1);
    assert.equal(await cards.first().evaluate((e) => e.classList.contains('enter')), true, 'the newest slides in');
    assert.equal(await cards.first().locator('.rule').textContent(), 'Coach ·  AI');
    assert.equal(await cards.nth(1).locator('.msg').textContent(), `Limit hit ${evil}`);
    assert.equal(await cards.nth(4).locator('.rule').textContent(), `Odd ${evil}`);
    assert.equal(await s.page.locator('#feed img').count(), 0);
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await cards.first().locator('.ts').textContent(), '2:39:00 PM');

    const look = await cards.evaluateAll((els) => els.map((e) => ({
      rule: getComputedStyle(e.querySelector('.rule')).color,
      band: getComputedStyle(e, '::before').backgroundColor,
      bandImage: getComputedStyle(e, '::before').backgroundImage,
      border: getComputedStyle(e).borderTopColor,
    })));
    assert.equal(look[0].rule, RGB.green, 'Coach rule in the profit colour');
    assert.match(look[0].bandImage, /linear-gradient/);
    assert.equal(look[0].border, 'rgba(239, 68, 68, 0.35)', 'a critical Coach card keeps the red border');
    assert.deepEqual(look.slice(1).map((l) => [l.rule, l.band]), [
      [RGB.red, RGB.red], [RGB.serious, RGB.serious], [RGB.amber, RGB.amber], [RGB.ink, RGB.mut]]);
    assert.equal(look[1].border, 'rgba(239, 68, 68, 0.35)');
    assert.notEqual(look[2].border, 'rgba(239, 68, 68, 0.35)');

    // The same list again is no arrival.
    await s.push(message({ accounts: [account(7, 'EVAL-7')], alerts }));
    assert.equal(await s.page.locator('#feed .alert.enter').count(), 0);
  });

  test('the quiet feed while connected lists each watched account', async () => {
    const watched = account(7, 'EVAL-7', {
      balance: 50210.4, last_fill: 'Sold 2 NQZ6 @ 21450.25', last_fill_ago_s: 150,
      positions: [{ sym: 'NQZ6', net: 2, avg: 1, acct: 'EVAL-7' }, { sym: 'ESZ6', net: -1, avg: 1, acct: 'EVAL-7' }],
    });
    await s.push(message({ accounts: [watched, account(8, 'PA-8')], sync_age: 12.5 }));
    const rows = await s.page.locator('#feed .watch-row').allInnerTexts();
    assert.equal(await s.text('#feed .watch-head'), '● WATCHING · checked 13s ago');
    await s.color('#feed .watch-head', RGB.live);
    assert.deepEqual(rows.map((r) => r.replace(/\n/g, ' | ')), [
      'EVAL-7 | $50,210 · +2 NQZ6, -1 ESZ6 · last saw Sold 2 NQZ6 @ 21450.25 · 3m ago',
      'PA-8 | — · flat · no trades yet today',
    ]);
    assert.match(await s.text('#feed'), /Quiet\. Trade your plan\.$/);
    await s.push(message({ accounts: [watched], sync_age: 3 }));
    assert.equal(await s.text('#feed .watch-head'), '● WATCHING · checked just now');
  });

  test('discipline grade and recap, risk cockpit', async () => {
    const grades = [['A', RGB.green], ['B', RGB.green], ['C', RGB.amber], ['D', RGB.serious], ['F', RGB.red], [null, RGB.mut]];
    for (const [grade, rgb] of grades) {
      await s.push(message({ discipline: { breaks_today: 0, grade } }));
      assert.equal(await s.text('#grade'), grade || '—');
      await s.color('#grade', rgb);
    }
    const recaps = [
      { trades: 1, pnl: 40, breaks: 0, text: '1 trade · $40 · clean', pnlColor: RGB.green, flagColor: RGB.green },
      { trades: 3, pnl: -250, breaks: 1, text: `3 trades · ${MINUS}$250 · 1 flag`, pnlColor: RGB.red, flagColor: RGB.red },
      { trades: 5, pnl: 0, breaks: 2, text: '5 trades · $0 · 2 flags', pnlColor: RGB.ink, flagColor: RGB.red },
    ];
    for (const r of recaps) {
      // The recap reads the roll-up whatever view is selected.
      await s.push(message({ accounts: [account(7, 'EVAL-7', { trades: r.trades, pnl: r.pnl })], discipline: { breaks_today: r.breaks, grade: 'B' } }));
      assert.equal(await s.text('#recap'), r.text);
      await s.color('#recap span:nth-child(2)', r.pnlColor);
      await s.color('#recap span:last-child', r.flagColor);
    }
    await s.push(message({ accounts: [account(7, 'EVAL-7')], discipline: { breaks_today: 0, grade: null } }));
    assert.equal(await s.text('#recap'), 'no trades yet today');

    assert.equal(await s.visible('#cockpit'), false);
    const risk = { start_balance: 50000, balance: 48600, to_drawdown: 300, dd_pct: 12, to_payout: 4400, payout_pct: 12.5, trailing: true };
    const a = account(7, 'APEX-50K-7', { risk });
    const b = account(8, 'TPT-8', { risk: { ...risk, balance: 52000, to_drawdown: 1900, dd_pct: 76, to_payout: -20, payout_pct: null, trailing: false } });
    await s.push(message({ accounts: [a, b] }));
    assert.equal(await s.visible('#cockpit'), true);
    assert.equal(await s.text('#dd-val'), '$300');
    assert.equal(await s.text('#dd-sub'), 'APEX-50K-7 · $48,600 bal · trailing');
    await s.color('#dd-fill', RGB.red, 'backgroundColor');
    assert.equal(await s.page.locator('#dd-fill').evaluate((e) => e.style.width), '12%');
    assert.equal(await s.text('#pay-val'), '$4,400');
    assert.equal(await s.text('#pay-sub'), '12.5% of target');
    await s.page.locator('#chips .chip').nth(2).click();
    assert.equal(await s.text('#dd-sub'), '$52,000 bal · static');
    await s.color('#dd-fill', RGB.green, 'backgroundColor');
    assert.equal(await s.text('#pay-val'), 'reached');
    await s.color('#pay-val', RGB.green);
    assert.equal(await s.text('#pay-sub'), '0% of target');
    const dd = await s.page.evaluate(() => [15, 15.1, 35, 35.1, 60, 60.1].map(ddColor));
    assert.deepEqual(dd, ['#ef4444', '#f97316', '#f97316', '#f59e0b', '#f59e0b', '#10b981']);
    await s.push(message({ accounts: [account(7, 'EVAL-7', { risk: { ...risk, to_drawdown: -10, dd_pct: null } })] }));
    assert.equal(await s.text('#dd-val'), `${MINUS}$10`);
    await s.color('#dd-val', RGB.red);
    assert.equal(await s.page.locator('#dd-fill').evaluate((e) => e.style.width), '100%');
  });

  test('breach overlay: shown and pulled forward once, acknowledged, back on a new trade, re-armed when cleared', async () => {
    await s.load();
    const acct = account(7, 'EVAL-7', { pnl: -1050, loss_limit: 1000, loss_pct: 105, trades: 5 });
    const breach = (trades) => ({ account: 'EVAL-7', pnl: -1050, limit: 1000, pct: 105, trades });
    const fronts = async () => (await s.bridgeCalls()).filter((c) => c[0] === 'bring_to_front').length;

    await s.push(message({ accounts: [acct], breach: breach(5) }));
    assert.equal(await s.visible('#breach'), true);
    assert.equal(await s.text('#breach-pnl'), `${MINUS}$1,050`);
    assert.equal(await s.text('#breach-sub'), `your limit was ${MINUS}$1,000 · EVAL-7`);
    assert.equal(await s.text('#breach-bar'), `● LIMIT HIT — DAY OVER · ${MINUS}$1,050 of ${MINUS}$1,000`);
    assert.equal(await fronts(), 1);
    await s.push(message({ accounts: [acct], breach: breach(5) }));
    assert.equal(await fronts(), 1, 'pulled forward only once per breach');

    await s.page.click('#breach-done');
    assert.equal(await s.visible('#breach'), false);
    assert.equal(await s.visible('#breach-bar'), true);
    await s.push(message({ accounts: [acct], breach: breach(5) }));
    assert.equal(await s.visible('#breach'), false, 'stays acknowledged without a new trade');

    await s.push(message({ accounts: [acct], breach: breach(6) }));
    assert.equal(await s.visible('#breach'), true, 'a new trade brings it back');
    assert.equal(await fronts(), 1, 'but does not pull the window forward again');

    await s.push(message({ accounts: [account(7, 'EVAL-7')], breach: null }));
    assert.equal(await s.visible('#breach'), false);
    assert.equal(await s.visible('#breach-bar'), false);
    await s.push(message({ accounts: [acct], breach: breach(6) }));
    assert.equal(await s.visible('#breach'), true, 'a cleared breach re-arms the acknowledgement');
    assert.equal(await fronts(), 2);
  });

  test('first-run panel is not opened while a breach stands', async () => {
    await s.load();
    await s.page.evaluate(() => { window.__onboards = 0; window.showOnboard = () => { window.__onboards++; document.getElementById('onboard').hidden = false; }; });
    const acct = account(7, 'EVAL-7', { pnl: -600, loss_pct: 120, trades: 1 });
    await s.push(message({ accounts: [acct], needs_onboarding: true, breach: { account: 'EVAL-7', pnl: -600, limit: 500, pct: 120, trades: 1 } }));
    assert.equal(await s.page.evaluate(() => window.__onboards), 0);
    await s.push(message({ accounts: [account(7, 'EVAL-7')], needs_onboarding: true }));
    await s.push(message({ accounts: [account(7, 'EVAL-7')], needs_onboarding: true }));
    assert.equal(await s.page.evaluate(() => window.__onboards), 1, 'opened once, not again while showing');
    await s.push(message({ accounts: [account(7, 'EVAL-7')], needs_onboarding: false }));
    assert.equal(await s.visible('#onboard'), false);
  });

  test('bad frames are dropped, the socket reconnects and the last view stays meanwhile', async () => {
    await s.load();
    await s.push(message({ accounts: [account(7, 'EVAL-7', { pnl: 42 })] }));
    for (const bad of ['not json', '[1,2]', 'null', '{"mode": "live", ']) s.sockets.at(-1).send(bad);
    await s.push(message({ accounts: [account(7, 'EVAL-7', { pnl: 43 })] }));
    assert.equal(await s.text('#hero-pnl'), '$43');

    const before = s.sockets.length;
    await s.sockets.at(-1).close();
    await until(s.page, () => !document.getElementById('conn-dot').classList.contains('on'), null, 'dot grey');
    assert.equal(await s.text('#hero-pnl'), '$43', 'the last message stays on screen');
    await s.waitSockets(before + 1);
    await until(s.page, () => document.getElementById('conn-dot').classList.contains('on'), null, 'dot green again');
    await s.push(message({ accounts: [account(7, 'EVAL-7', { pnl: 44 })] }));
    assert.equal(await s.text('#hero-pnl'), '$44');
  });
});

describe('dashboard page, widget and narrow windows', () => {
  test('collapse: chevron in the widget only, bridge told, a breach expands it, opacity restored once', async () => {
    const w = await scriptedPage(pageUrl(), { bridge: true, query: '?compact', width: 340, height: 520 });
    try {
      assert.equal(await w.page.evaluate(() => document.body.classList.contains('compact')), true);
      await until(w.page, () => document.body.classList.contains('in-app'), null, 'in-app decided');
      await w.push(message({ accounts: [account(7, 'EVAL-7', { pnl: -90 })], coach: { opacity: 70, edge: 'soft' } }));
      await w.push(message({ accounts: [account(7, 'EVAL-7', { pnl: -90 })], coach: { opacity: 60, edge: 'soft' } }));
      assert.equal(await w.visible('#collapse'), true);
      assert.equal(await w.visible('#rail-pnl'), false);

      await w.page.click('#gear');
      assert.equal(await w.visible('#settings'), true);
      await w.color('#gear', RGB.green);
      await w.page.click('#collapse');
      assert.equal(await w.visible('#settings'), false, 'collapsing closes the settings panel');
      assert.equal(await w.visible('#hero'), false);
      assert.equal(await w.text('#rail-pnl'), `${MINUS}$90`);
      assert.equal(await w.page.locator('#collapse').getAttribute('title'), 'Expand');

      await w.push(message({ accounts: [account(7, 'EVAL-7', { pnl: -600, loss_pct: 120, trades: 2 })], breach: { account: 'EVAL-7', pnl: -600, limit: 500, pct: 120, trades: 2 } }));
      assert.equal(await w.page.evaluate(() => document.body.classList.contains('collapsed')), false);
      assert.equal(await w.visible('#breach'), true);
      assert.equal(await w.page.locator('#collapse').getAttribute('title'), 'Collapse to bar');
      const calls = (await w.bridgeCalls()).map((c) => c.join(':'));
      assert.deepEqual(calls, ['set_opacity:70', 'set_collapsed:true', 'set_collapsed:false', 'bring_to_front']);
    } finally {
      await w.close();
    }
  });

  test('in a browser tab the chevron stays hidden and nothing calls a bridge', async () => {
    const t = await scriptedPage(pageUrl());
    try {
      await t.push(message({ accounts: [account(7, 'EVAL-7')], coach: { opacity: 50 } }));
      await until(t.page, () => typeof inAppDecided !== 'undefined' && inAppDecided, null, 'decided');
      assert.equal(await t.page.evaluate(() => document.body.className), '');
      assert.equal(await t.visible('#collapse'), false);
      assert.equal(await t.page.evaluate(() => opacityApplied), false);
    } finally {
      await t.close();
    }
  });

  test('narrow widths hide the badges, then swap the wordmark for the glyph, then the sync age', async () => {
    const n = await scriptedPage(pageUrl(), { query: '?compact', width: 400, height: 500 });
    try {
      await n.push(message({ conn: { state: 'connecting', detail: '' }, sync_age: 3 }));
      const cases = [
        { width: 373, env: true, mode: true, word: true },
        { width: 372, env: false, mode: true, word: true },
        { width: 336, env: false, mode: false, word: true },
        { width: 323, env: false, mode: false, word: true },
        { width: 320, env: false, mode: false, word: false },
        { width: 300, env: false, mode: false, word: false, syncHidden: true },
      ];
      for (const c of cases) {
        await n.page.setViewportSize({ width: c.width, height: 500 });
        const got = await n.page.evaluate(() => {
          const shown = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
          return { env: shown('#env-badge'), mode: shown('#mode-badge'), word: shown('.wordmark'), glyph: shown('.glyph'),
            sync: shown('#sync-age'), gear: shown('#gear') };
        });
        assert.deepEqual(got, { env: c.env, mode: c.mode, word: c.word, glyph: !c.word, sync: !c.syncHidden, gear: true }, `width ${c.width}`);
      }
    } finally {
      await n.close();
    }
  });
});

describe('dashboard page clocks', () => {
  const now = '2026-03-02T22:56:03Z';
  const cases = [
    { locale: 'en-US', viewer: 'Europe/Berlin', clock: '5:56:03 PM', reset: 'Resets at 6:00 AM your time · America/New York (set in config)' },
    { locale: 'en-GB', viewer: 'Europe/Berlin', clock: '17:56:03', reset: 'Resets at 06:00 your time · America/New York (set in config)' },
    { locale: 'de-DE', viewer: 'America/New_York', clock: '17:56:03', reset: 'Resets at midnight · America/New York (this computer)' },
  ];
  for (const c of cases) {
    test(`rules' zone with the ${c.locale} hour cycle, viewer in ${c.viewer}`, async () => {
      const p = await scriptedPage(pageUrl(), { locale: c.locale, timezoneId: c.viewer });
      try {
        await p.push(message({ now, mode: 'replay', conn: { state: 'replay', detail: '' } }));
        assert.equal(await p.text('#clock'), `${c.clock} · SIM`);
        assert.equal(await p.page.locator('#clock').getAttribute('title'), 'Your day rolls over at midnight America/New_York (EST)');
        assert.equal(await p.text('#s_tzline'), c.reset);
        // Replay time stands still between messages.
        await p.page.evaluate(() => heartbeat());
        assert.equal(await p.text('#clock'), `${c.clock} · SIM`);
      } finally {
        await p.close();
      }
    });
  }

  test('a zone the browser cannot use falls back to the viewer\'s clock', async () => {
    const p = await scriptedPage(pageUrl(), { locale: 'en-GB', timezoneId: 'Asia/Tokyo' });
    try {
      const replay = { mode: 'replay', conn: { state: 'replay', detail: '' }, tz: 'Mars/Olympus_Mons' };
      await p.push(message({ now, ...replay }));
      assert.equal(await p.text('#clock'), '07:56:03 · SIM');
      assert.equal(await p.page.locator('#clock').getAttribute('title'), 'Your day rolls over at midnight Mars/Olympus_Mons');
      assert.equal(await p.text('#s_tzline'), 'Resets at midnight · Mars/Olympus Mons (set in config)');
      await p.push(message({ now: '2026-03-02T23:00:00Z', ...replay }));
      assert.equal(await p.text('#clock'), '08:00:00 · SIM');
    } finally {
      await p.close();
    }
  });
});
