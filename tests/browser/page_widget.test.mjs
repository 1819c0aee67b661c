// The page as the widget shows it all day: the rail at every width, the 30-day line, the first-run
// panel when its flag cannot be written, coach changes the server refuses, the saved edge at load.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { closeChromium, until } from './lib/chromium.mjs';
import { scriptedPage } from './lib/scripted.mjs';
import { account, alert, message } from './lib/states.mjs';
import { startPageSource } from './lib/page_source.mjs';
import { stubApi } from './lib/api_stub.mjs';

const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36';
const source = await startPageSource();
after(async () => { await closeChromium(); await source.stop(); });

async function withPage(opts, fn) {
  const s = await scriptedPage(source.url, opts);
  try {
    await fn(s);
  } finally {
    await s.close();
  }
}
const inApp = (s) => until(s.page, () => document.body.classList.contains('in-app'), null, 'in-app decided');
// The element under the middle of the gear is the gear itself.
const gearOnTop = (s) => s.page.evaluate(() => {
  const g = document.getElementById('gear').getBoundingClientRect();
  return document.elementFromPoint(g.x + g.width / 2, g.y + g.height / 2)?.id === 'gear';
});

describe('widget rail', () => {
  const days = { days: [['2026-02-27', -120, 3, 1], ['2026-03-02', 240, 2, 0]], today: '2026-03-02', streak: 1, best: 4 };
  const STATES = {
    replay: () => message({ mode: 'replay', conn: { state: 'replay', detail: '' }, env: 'demo' }),
    connecting: () => message({ conn: { state: 'connecting', detail: '' }, env: 'live' }),
    connected: () => message({ accounts: [account(7, 'EVAL-7', { pnl: -1234, open_pnl: -4321.5 })], snooze_left_s: 754 }),
  };
  for (const ua of [{ name: 'Mac', userAgent: MAC_UA }, { name: 'Linux' }]) {
    test(`${ua.name} widget: the gear keeps its size and stays on screen at every width, in every state, collapsed too`, () =>
      withPage({ bridge: true, query: '?compact', width: 1280, height: 600, ...(ua.userAgent ? { userAgent: ua.userAgent } : {}) }, async (s) => {
        await inApp(s);
        assert.equal(await s.page.evaluate(() => document.body.classList.contains('mac-chrome')), ua.name === 'Mac');
        await s.push(STATES.connected());
        const size = await s.page.evaluate(() => document.getElementById('gear').getBoundingClientRect().width);
        assert.ok(size >= 10, `gear ${size} px wide`);
        for (const [name, state] of Object.entries(STATES)) {
          for (const collapsed of [false, true]) {
            await s.push({ ...state(), discipline: { ...state().discipline, ...days } });
            await s.page.evaluate((c) => setCollapsed(c), collapsed);
            for (const width of [1280, 520, 430, 400, 372, 336, 322, 310, 300]) {
              await s.page.setViewportSize({ width, height: 600 });
              const g = await s.page.evaluate(() => {
                const r = document.getElementById('gear').getBoundingClientRect();
                return { left: r.left, right: r.right, width: r.width, vw: document.documentElement.clientWidth };
              });
              const where = `${name}${collapsed ? ', collapsed' : ''}, ${width} px`;
              assert.ok(g.left >= 0 && g.right <= g.vw, `${where}: gear at ${g.left}–${g.right} of ${g.vw}`);
              assert.equal(g.width, size, `${where}: gear width`);
              assert.equal(await gearOnTop(s), true, `${where}: gear covered`);
            }
          }
        }
      }));
  }
});

describe('last 30 days in the widget', () => {
  test('the line reads as text: its parts carry no frame of another control and the line stays short', () =>
    withPage({ bridge: true, query: '?compact', width: 430, height: 900 }, async (s) => {
      const discipline = { streak: 3, best: 5, today: '2026-03-02', recent: [], breaks_today: 0, grade: 'A',
        days: [['2026-02-26', 300, 2, 0], ['2026-02-27', -150, 3, 1], ['2026-03-02', 90, 1, 0]] };
      await s.push(message({ accounts: [account(7, 'EVAL-7', { pnl: 90, trades: 1 })], discipline }));
      const look = await s.page.evaluate(() => {
        const line = document.getElementById('days-line');
        const parts = [...line.children].map((p) => {
          const cs = getComputedStyle(p);
          return { text: p.textContent, display: cs.display, border: cs.borderTopWidth, flex: cs.flexGrow };
        });
        return { parts, height: line.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(line).lineHeight) || 16 };
      });
      assert.deepEqual(look.parts.map((p) => p.text), ['3d $240', '2 clean', 'streak 3', 'week $0']);
      for (const p of look.parts) assert.deepEqual([p.display, p.border], ['inline', '0px'], p.text);
      assert.ok(look.height <= 2 * look.lineHeight + 2, `line ${look.height} px high`);
      // The tone selector keeps its own frame.
      await s.page.click('#gear');
      assert.equal(await s.page.evaluate(() => getComputedStyle(document.getElementById('s_tone')).borderTopWidth), '1px');
    }));
});

describe('first-run panel when its flag cannot be written', () => {
  const onboarding = () => message({ accounts: [account(7, 'EVAL-7')], needs_onboarding: true });
  const cases = [
    { name: 'a choice the server answers but cannot record', reply: { json: { ok: true, applied: 'Topstep 50K Combine' } }, click: '.ob-acct >> nth=2' },
    { name: 'a skip the server refuses', reply: { status: 500, json: { error: 'could not write the onboarded flag' } }, click: '#ob_skip' },
    { name: 'a skip that never reaches the server', reply: { abort: true }, click: '#ob_skip' },
  ];
  for (const c of cases) {
    test(`${c.name}: the panel stays closed while the server keeps asking`, () =>
      withPage({ bridge: true, query: '?compact', width: 430, height: 700 }, async (s) => {
        const api = await stubApi(s.page, { '/api/onboard': c.reply });
        await s.push(onboarding());
        assert.equal(await s.visible('#onboard'), true);
        await s.page.click(c.click);
        await until(s.page, () => document.getElementById('onboard').hidden, null, 'closed');
        for (let i = 0; i < 3; i++) await s.push(onboarding());
        assert.equal(await s.visible('#onboard'), false);
        assert.equal(await gearOnTop(s), true);
        await s.page.click('#gear');
        assert.equal(await s.visible('#settings'), true);
        assert.equal(api.to('/api/onboard').length, 1);
      }));
  }
});

describe('coach changes the server refuses', () => {
  const coach = { tone: 'blunt', speak: false, opacity: 80, edge: 'soft' };
  const cases = [
    { name: 'tone refused', act: (s) => s.page.click('#s_tone button[data-tone="brutal"]'), reply: { status: 400, json: { ok: false, error: 'tone must be firm, blunt or brutal' } },
      line: '#s_tone_result', text: 'tone must be firm, blunt or brutal' },
    { name: 'tone not answered', act: (s) => s.page.click('#s_tone button[data-tone="firm"]'), reply: { abort: true },
      line: '#s_tone_result', text: 'Network error.' },
    { name: 'speaker refused', act: (s) => s.page.click('#s_speak'), reply: { status: 500, json: { ok: false, error: 'could not write config.yaml' } },
      line: '#s_speak_result', text: 'could not write config.yaml' },
    { name: 'transparency refused', reply: { status: 400, json: { ok: false, error: 'opacity must be 30 to 100' } }, line: '#s_opacity_result', text: 'opacity must be 30 to 100',
      act: (s) => s.page.evaluate(() => {
        const r = document.getElementById('s_opacity');
        r.value = '40';
        r.dispatchEvent(new Event('input'));
        r.dispatchEvent(new Event('change'));
      }) },
  ];
  for (const c of cases) {
    test(`${c.name}: the controls show what the server holds, and why`, () =>
      withPage({ bridge: true, query: '?compact', width: 430, height: 900 }, async (s) => {
        const api = await stubApi(s.page, { '/api/coach': c.reply, '/api/voices': { json: { voices: [], current: '', has_premium: false } } });
        await inApp(s);
        await s.push(message({ accounts: [account(7, 'EVAL-7')], coach }));
        await s.page.click('#gear');
        await c.act(s);
        await api.called('/api/coach');
        await until(s.page, ([q, t]) => document.querySelector(q).textContent === t, [c.line, c.text], `${c.line}: ${c.text}`);
        await s.color(c.line, 'rgb(239, 68, 68)');
        const shown = await s.page.evaluate(() => ({
          tone: [...document.querySelectorAll('#s_tone button.on')].map((b) => b.dataset.tone),
          speak: document.getElementById('s_speak').getAttribute('aria-pressed'),
          voices: !document.getElementById('s_voice_row').hidden,
          opacity: document.getElementById('s_opacity').value,
          opacityText: document.getElementById('s_opacity_val').textContent,
          edge: document.body.classList.contains('edge-strong') ? 'strong' : document.body.classList.contains('edge-soft') ? 'soft' : '',
        }));
        assert.deepEqual(shown, { tone: ['blunt'], speak: 'false', voices: false, opacity: '80', opacityText: '80%', edge: 'strong' });
        if (c.line === '#s_opacity_result') assert.deepEqual((await s.bridgeCalls()).at(-1), ['set_opacity', 80]);
        // Reopening the panel clears the old answer.
        await s.page.click('#gear');
        await s.page.click('#gear');
        assert.equal(await s.text(c.line), '');
      }));
  }
});

describe('saved edge at load', () => {
  const cases = [
    { coach: { tone: 'blunt', speak: false, opacity: 70, edge: 'soft' }, edge: 'edge-strong' },
    { coach: { tone: 'blunt', speak: false, opacity: 90, edge: 'soft' }, edge: 'edge-soft' },
    { coach: { tone: 'blunt', speak: false, opacity: 60, edge: 'off' }, edge: '' },
  ];
  for (const c of cases) {
    test(`widget at ${c.coach.opacity}% with edge ${c.coach.edge}: ${c.edge || 'no edge'} before the settings panel is ever opened`, () =>
      withPage({ bridge: true, query: '?compact', width: 430, height: 700 }, async (s) => {
        await s.push(message({ accounts: [account(7, 'EVAL-7')], coach: c.coach }));
        const edge = () => s.page.evaluate(() => [...document.body.classList].filter((k) => k.startsWith('edge-')).join(' '));
        assert.equal(await edge(), c.edge);
        assert.equal(await s.visible('#settings'), false);
        if (c.edge) {
          const frame = await s.page.evaluate(() => getComputedStyle(document.querySelector('.edge-frame')).boxShadow);
          assert.notEqual(frame, 'none');
        }
      }));
  }

  test('a bridge that arrives after the first message still brings the edge', () =>
    withPage({ query: '?compact', width: 430, height: 700 }, async (s) => {
      await s.push(message({ accounts: [account(7, 'EVAL-7')], coach: { tone: 'blunt', speak: false, opacity: 50, edge: 'soft' } }));
      assert.equal(await s.page.evaluate(() => document.body.className.includes('edge-')), false, 'no edge in a browser tab');
      await s.page.evaluate(() => {
        window.halvoraBridge = { set_opacity: () => Promise.resolve(null), set_collapsed: () => Promise.resolve(null) };
        window.dispatchEvent(new Event('halvora-bridge-ready'));
      });
      assert.equal(await s.page.evaluate(() => document.body.classList.contains('edge-strong')), true);
    }));
});

describe('idle cost', () => {
  // Records which elements the page changes (children, text, attributes) until stopped.
  const watch = (s) => s.page.evaluate(() => {
    window.__changed = [];
    const name = (n) => {
      const e = n.nodeType === 1 ? n : n.parentElement;
      return e ? (e.id || e.closest('[id]')?.id || e.tagName) : '?';
    };
    window.__observer?.disconnect();
    window.__observer = new MutationObserver((records) => { for (const r of records) window.__changed.push(name(r.target)); });
    window.__observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  // The changed elements' ids, one entry per change.
  const changed = (s) => s.page.evaluate(() => {
    for (const r of window.__observer.takeRecords()) window.__changed.push(r.target.id || r.target.parentElement?.id || '?');
    return [...window.__changed].sort();
  });
  const setHidden = (s, hidden) => s.page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  // 'moving' when the dot's ring changes from one heartbeat to the next, 'still' when it shows no ring.
  const pulse = (s) => s.page.evaluate(() => {
    const ring = () => getComputedStyle(document.getElementById('conn-dot'), '::after');
    if (ring().content === 'none') return 'still';
    const looks = new Set();
    for (let i = 0; i < 3; i++) {
      heartbeat();
      looks.add(ring().transform + ' ' + ring().opacity);
    }
    return looks.size === 3 ? 'moving' : 'stuck';
  });
  const busy = (pnl) => message({
    accounts: [account(7, 'EVAL-7', { pnl, trades: 3, positions: [{ sym: 'MNQ', net: 2, acct: 'EVAL-7' }], balance: 50120, cooldown_left_s: 0 }),
      account(9, 'EVAL-9', { pnl: -40, trades: 1 })],
    alerts: [alert('Revenge trade', 'urgent', 'Back in 40 s after a loss', 'EVAL-7')],
    discipline: { streak: 2, best: 5, today: '2026-03-02', recent: [], breaks_today: 1, grade: 'B', days: [['2026-03-02', pnl, 3, 1]] },
  });

  test('a message that changes nothing changes no node; one that moves the P&L touches only what shows it', () =>
    withPage({ bridge: true, query: '?compact', width: 430, height: 900 }, async (s) => {
      await s.push(busy(120));
      await s.push(busy(120));
      await watch(s);
      await s.push(busy(120));
      assert.deepEqual((await changed(s)).filter((id) => id !== 'clock'), []);
      await watch(s);
      await s.push(busy(95));
      const moved = (await changed(s)).filter((id) => id !== 'clock');
      assert.ok(moved.includes('hero-pnl') && moved.includes('rail-pnl'), moved.join(' '));
      for (const still of ['feed', 'positions', 'mode-badge', 'env-badge', 'session', 'trades-val', 'cockpit', 'dragbar']) {
        assert.ok(!moved.includes(still), `${still} rewritten: ${moved.join(' ')}`);
      }
    }));

  test('a redraw builds no new date formatter, however many alerts it lists', () =>
    withPage({ bridge: true, query: '?compact', width: 430, height: 900 }, async (s) => {
      await s.page.addInitScript(() => {
        const Native = Intl.DateTimeFormat;
        window.__formatters = 0;
        Intl.DateTimeFormat = function (...args) { window.__formatters++; return new Native(...args); };
        Intl.DateTimeFormat.prototype = Native.prototype;
        Intl.DateTimeFormat.supportedLocalesOf = Native.supportedLocalesOf;
      });
      await s.load();
      const msg = busy(120);
      msg.alerts = Array.from({ length: 12 }, (_, i) => alert('Overtrading', 'calm', `trade ${i}`, 'EVAL-7', `2026-03-02T14:${10 + i}:00-05:00`));
      await s.push(msg);
      const cycle = () => s.page.evaluate(() => { heartbeat(); setCollapsed(true); heartbeat(); setCollapsed(false); });
      await cycle();
      const built = await s.page.evaluate(() => window.__formatters);
      await s.push(busy(95));
      await s.push(msg);
      await cycle();
      assert.equal(await s.page.evaluate(() => window.__formatters), built);
    }));

  test('hidden: no pulse, no drawing, no heartbeat; a breach still comes forward; back in view the latest state shows', () =>
    withPage({ bridge: true, query: '?compact', width: 430, height: 900 }, async (s) => {
      await s.push(busy(120));
      assert.equal(await pulse(s), 'moving');
      await setHidden(s, true);
      assert.equal(await pulse(s), 'still');
      await watch(s);
      await s.push(busy(80));
      await s.page.evaluate(() => heartbeat());
      assert.deepEqual(await changed(s), []);
      const lost = busy(-600);
      lost.accounts[0] = { ...lost.accounts[0], loss_pct: 120 };
      await s.push({ ...lost, breach: { account: 'EVAL-7', pnl: -600, limit: 500, pct: 120, trades: 3 } });
      assert.deepEqual((await s.bridgeCalls()).at(-1), ['bring_to_front']);
      await setHidden(s, false);
      assert.equal(await pulse(s), 'moving');
      assert.equal(await s.text('#hero-pnl'), '\u2212$640');
      assert.equal(await s.visible('#breach'), true);
    }));

  test('collapsed: the dot holds still and the rail clock redraws by the minute', () =>
    withPage({ bridge: true, query: '?compact', width: 430, height: 700 }, async (s) => {
      await s.push(busy(120));
      await s.page.evaluate(() => setCollapsed(true));
      assert.equal(await pulse(s), 'still');
      assert.match(await s.text('#clock'), /^\d{1,2}:\d{2}( [AP]M)?$/);
      await watch(s);
      await s.page.evaluate(() => { heartbeat(); heartbeat(); });
      // At most one write, when the minute turns over between the calls.
      assert.ok((await changed(s)).length <= 1);
      await s.page.evaluate(() => setCollapsed(false));
      assert.equal(await pulse(s), 'moving');
      assert.match(await s.text('#clock'), /^\d{1,2}:\d{2}:\d{2}( [AP]M)?$/);
    }));
});
