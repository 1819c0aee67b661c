// A dashboard page whose /ws feed is played by the test: the page itself comes from the real
// server (or the page-only server), the state messages are hand-written.
import { openBrowser, until } from './chromium.mjs';

// Records every widget bridge call the page makes, in order.
function installFakeBridge() {
  window.__bridgeCalls = [];
  const record = (name) => (...args) => { window.__bridgeCalls.push([name, ...args]); return Promise.resolve(null); };
  window.halvoraBridge = {
    set_opacity: record('set_opacity'), bring_to_front: record('bring_to_front'), set_collapsed: record('set_collapsed'),
    silent_reconnect: record('silent_reconnect'), open_tradovate_login: record('open_tradovate_login'),
  };
}

export const RGB = {
  green: 'rgb(16, 185, 129)', amber: 'rgb(245, 158, 11)', serious: 'rgb(249, 115, 22)', red: 'rgb(239, 68, 68)',
  ink: 'rgb(250, 250, 250)', mut: 'rgb(126, 126, 136)', live: 'rgb(0, 255, 65)',
};

export async function scriptedPage(baseUrl, { query = '', bridge = false, ...browserOpts } = {}) {
  const browser = await openBrowser(browserOpts);
  const page = await browser.page();
  const sockets = [];
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.routeWebSocket(/\/ws$/, (ws) => { sockets.push(ws); });
  if (bridge) await page.addInitScript(installFakeBridge);
  let seq = 0;

  const s = {
    page, sockets, requests,
    async load(q = query) {
      const before = sockets.length;
      await page.goto(baseUrl + q);
      await s.waitSockets(before + 1);
    },
    async waitSockets(n) {
      const end = Date.now() + 10000;
      while (sockets.length < n) {
        if (Date.now() > end) throw new Error(`the page never opened socket #${n}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    /** Sends one state message and waits until the page has rendered it. */
    async push(msg) {
      const n = ++seq;
      sockets.at(-1).send(JSON.stringify({ ...msg, _seq: n }));
      await until(page, (k) => typeof lastData !== 'undefined' && lastData && lastData._seq === k, n, `message ${n} rendered`);
    },
    text: (sel) => page.locator(sel).first().textContent(),
    visible: (sel) => page.locator(sel).first().isVisible(),
    bridgeCalls: () => page.evaluate(() => window.__bridgeCalls),
    /** Waits for the element's computed colour (colours ease in, so poll instead of reading once). */
    async color(sel, rgb, prop = 'color') {
      await until(page, ([q, c, p]) => {
        const el = document.querySelector(q);
        return !!el && getComputedStyle(el)[p] === c;
      }, [sel, rgb, prop], `${sel} ${prop} ${rgb}`);
    },
    close: () => browser.close(),
  };
  await s.load();
  return s;
}
