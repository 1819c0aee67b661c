// The connect and first-run panels: getting a token to the daemon, the silent re-capture in the
// widget, the bookmarklet's capture script on the broker's page, and the first-run presets.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { closeChromium, until } from './lib/chromium.mjs';
import { scriptedPage } from './lib/scripted.mjs';
import { account, message } from './lib/states.mjs';
import { startPageSource } from './lib/page_source.mjs';
import { stubApi } from './lib/api_stub.mjs';

const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');
const EVIL = '<img src=x onerror="window.__pwned=1">';
const source = await startPageSource();
after(async () => { await closeChromium(); await source.stop(); });

const conn = (state, detail = '') => message({ conn: { state, detail } });
const silentCalls = async (s) => (await s.bridgeCalls()).filter((c) => c[0] === 'silent_reconnect').length;
const panelTexts = (s) => Promise.all([s.text('#connect-label'), s.text('#connect-msg')]);
const NOT_CONNECTED = ['NOT CONNECTED', 'Sign in once. Read-only — nothing leaves this machine.'];
const RECONNECTING = ['RECONNECTING', 'Refreshing your Tradovate session…'];

describe('connect panel', () => {
  test('in the widget: the embedded login button, held 4 s after the bridge answers, at once when it fails', async () => {
    const s = await scriptedPage(source.url, { bridge: true, query: '?compact', width: 340, height: 600 });
    try {
      await s.push(conn('waiting_token'));
      assert.equal(await s.visible('#connect-embedded'), true);
      assert.equal(await s.visible('#connect-browser'), false);
      await s.page.click('#c_login');
      assert.equal(await s.text('#c_login'), 'Opening Tradovate login…');
      assert.equal(await s.page.isDisabled('#c_login'), true);
      assert.ok((await s.bridgeCalls()).some((c) => c[0] === 'open_tradovate_login'));
      await until(s.page, () => !document.getElementById('c_login').disabled, null, 'button back');
      assert.equal(await s.text('#c_login'), 'Log in with Tradovate');

      await s.page.evaluate(() => { window.halvoraBridge.open_tradovate_login = () => { throw new Error('gone'); }; });
      await s.page.click('#c_login');
      assert.equal(await s.page.isDisabled('#c_login'), false, 'a failed call restores the button at once');
      assert.equal(await s.text('#c_login'), 'Log in with Tradovate');
    } finally {
      await s.close();
    }
  });

  test('in a browser tab: bookmarklet steps, the console snippet, no login button', async () => {
    const s = await scriptedPage(source.url);
    try {
      await s.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await s.push(conn('rejected'));
      await until(s.page, () => !document.getElementById('connect-browser').hidden, null, 'browser variant');
      assert.equal(await s.visible('#connect-embedded'), false);
      const steps = await s.page.locator('#connect .steps li').allInnerTexts();
      assert.deepEqual(steps.map((t) => t.replace(/\s+/g, ' ').trim()), [
        '1 Log in at trader.tradovate.com.',
        '2 Drag to your bookmarks bar, then click it on the Tradovate tab. ⚡ Connect Halvora']);
      assert.equal(await s.page.getAttribute('#c_site', 'target'), '_blank');
      assert.match(await s.page.getAttribute('#c_bookmarklet', 'href'), /^javascript:/);

      // Clicked here it does nothing but say where it belongs.
      await s.page.click('#c_bookmarklet');
      assert.equal(await s.text('#c_err'), 'Drag it to your bookmarks bar, then click it on the Tradovate tab.');
      assert.equal(await s.page.evaluate(() => location.href), source.url);

      await s.page.click('#c_snippet');
      await until(s.page, () => document.getElementById('c_snippet').textContent.startsWith('Copied'), null, 'copied');
      assert.equal(await s.text('#c_snippet'), 'Copied — paste in the Tradovate console (Ctrl+Shift+J), press Enter');
      const copied = await s.page.evaluate(() => navigator.clipboard.readText());
      const href = await s.page.getAttribute('#c_bookmarklet', 'href');
      assert.equal(copied, decodeURIComponent(href.slice('javascript:'.length)));
      assert.doesNotMatch(copied, /\n/, 'one line');
      assert.ok(copied.includes(JSON.stringify(new URL(source.url).origin)), 'posts back to this dashboard');
      await until(s.page, () => document.getElementById('c_snippet').textContent.includes('one-line'), null, 'label back');
      assert.equal(await s.text('#c_snippet'), "Can't drag it? Copy a one-line console snippet instead");
      await s.page.click('#c_paste_toggle');
      await s.page.screenshot({ path: path.join(ARTIFACTS, 'connect.png') });
    } finally {
      await s.close();
    }
  });

  test('paste box posts the trimmed token and shows every outcome as text', async () => {
    const s = await scriptedPage(source.url);
    try {
      const api = await stubApi(s.page);
      await s.push(conn('waiting_token'));
      assert.equal(await s.visible('#c_paste'), false);
      await s.page.click('#c_paste_toggle');
      assert.equal(await s.visible('#c_paste'), true);
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'c_token');
      assert.equal(await s.page.getAttribute('#c_token', 'placeholder'), 'eyJ…');
      assert.equal(await s.page.getAttribute('#c_token', 'spellcheck'), 'false');

      const cases = [
        { reply: { status: 400, json: { error: EVIL } }, err: EVIL, kept: true },
        { reply: { status: 400, json: {} }, err: 'failed', kept: true },
        { reply: { abort: true }, err: 'Could not reach Halvora.', kept: true },
        { reply: { status: 502, raw: '<html>bad gateway</html>' }, err: 'Could not reach Halvora.', kept: true },
        { reply: { json: { ok: true } }, err: 'Token accepted — connecting…', green: true, kept: false },
      ];
      for (const c of cases) {
        api.set('/api/token', c.reply);
        await s.page.fill('#c_token', '  eyJhbGciOi.payload.sig \n');
        const n = api.to('/api/token').length;
        await s.page.click('#c_connect');
        await api.called('/api/token', n + 1);
        await until(s.page, (t) => document.getElementById('c_err').textContent === t, c.err, c.err);
        assert.deepEqual(api.to('/api/token').at(-1).body, { token: 'eyJhbGciOi.payload.sig' });
        assert.equal(api.to('/api/token').at(-1).contentType, 'application/json');
        assert.equal(await s.page.locator('#c_err').evaluate((e) => e.classList.contains('ok')), !!c.green, c.err);
        assert.equal(await s.page.inputValue('#c_token') !== '', c.kept, `text area after ${c.err}`);
      }
      await s.color('#c_err', 'rgb(16, 185, 129)');
      assert.equal(await s.page.locator('#connect img').count(), 0);
      assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
    } finally {
      await s.close();
    }
  });
});

describe('silent re-capture in the widget', () => {
  test('tried once per expiry; a refusal after "connecting" does not re-arm it, a connection does', async () => {
    const s = await scriptedPage(source.url, { bridge: true, query: '?compact', width: 340, height: 600 });
    try {
      // First start without a token: the poller tries once by itself.
      await s.push(conn('waiting_token'));
      await until(s.page, () => window.__bridgeCalls.some((c) => c[0] === 'silent_reconnect'), null, 'silent re-capture');
      await until(s.page, () => document.getElementById('connect-label').textContent === 'RECONNECTING', null, 'label');
      assert.deepEqual(await panelTexts(s), RECONNECTING);

      // The captured token was stale: accepted, connecting, then refused again.
      await s.push(conn('connecting'));
      assert.equal(await s.visible('#connect'), false);
      await s.push(conn('rejected', 'Token refused.'));
      await s.page.evaluate(() => silentCheck());
      assert.equal(await silentCalls(s), 1, 'no second try on the same stale token');
      assert.deepEqual(await panelTexts(s), RECONNECTING);

      await s.push(conn('connected'));
      await s.push(conn('rejected'));
      await s.page.evaluate(() => silentCheck());
      assert.equal(await silentCalls(s), 2, 'a real connection re-arms it');
    } finally {
      await s.close();
    }
  });

  test('after a sign-out: no re-capture and no "reconnecting" wording until the next connection', async () => {
    const s = await scriptedPage(source.url, { bridge: true, query: '?compact', width: 340, height: 600 });
    try {
      const api = await stubApi(s.page, { '/api/logout': { json: { ok: true, session_cleared: true } } });
      const dialogs = [];
      s.page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
      await s.push(message({ accounts: [account(7, 'EVAL-7')] }));
      await s.page.click('#gear');
      await s.page.click('#s_signout');
      await api.called('/api/logout');
      await until(s.page, () => document.getElementById('settings').hidden, null, 'panel closed');
      assert.deepEqual(dialogs, ['Sign out of Tradovate?\n\nThis clears your saved login so you can sign in with a different account. Your rules and history are kept.']);
      assert.equal(api.to('/api/logout')[0].body, undefined, 'no body');
      assert.equal(await s.text('#s_signout'), 'Sign out / switch account');

      await s.push(conn('waiting_token', 'Signed out.'));
      await s.page.evaluate(() => silentCheck());
      assert.equal(await s.visible('#connect'), true);
      assert.deepEqual(await panelTexts(s), NOT_CONNECTED);
      assert.equal(await silentCalls(s), 0);

      await s.push(conn('connected'));
      await s.push(conn('waiting_token'));
      await s.page.evaluate(() => silentCheck());
      assert.equal(await silentCalls(s), 1);
      assert.deepEqual(await panelTexts(s), RECONNECTING);
    } finally {
      await s.close();
    }
  });
});

describe('capture script on the broker page', () => {
  const LONG = 'eyJ' + 'x'.repeat(240);
  // Each case runs the bookmarklet's script on a fake broker page of the same origin.
  const cases = [
    {
      what: 'an unrelated bearer header first, then the real one through the request object',
      run: async () => {
        await fetch('/broker-api/md', { headers: { Authorization: 'Bearer md-feed-key' } });
        const x = new XMLHttpRequest();
        x.open('GET', '/broker-api/user');
        x.setRequestHeader('Authorization', 'Bearer eyJreal.token.sig');
        x.send();
      },
      reply: { json: { ok: true } }, token: 'eyJreal.token.sig',
      alert: 'Halvora connected. (Token copied to your clipboard as a backup.)',
    },
    {
      what: 'a token in local storage, refused by the dashboard',
      storage: LONG, run: async () => {}, reply: { status: 400, json: { error: 'Token refused.' } }, token: LONG,
      alert: 'Halvora: Token refused.',
    },
    {
      what: 'a header object on fetch, dashboard unreachable',
      run: async () => { await fetch('/broker-api/x', { headers: new Headers({ authorization: 'Bearer eyJh.p.s' }) }); },
      reply: { abort: true }, token: 'eyJh.p.s',
      alert: (origin) => `Got your token and copied it to the clipboard. Halvora was not reachable at ${origin} - is it running? Paste the token into its Connect box.`,
    },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const s = await scriptedPage(source.url);
      try {
        const origin = new URL(source.url).origin;
        const script = decodeURIComponent((await s.page.getAttribute('#c_bookmarklet', 'href')).slice('javascript:'.length));
        await s.page.route(/\/broker(-api)?\//, (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<p>broker</p>' }));
        const api = await stubApi(s.page, { '/api/token': c.reply });
        const alerts = [];
        s.page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
        await s.page.goto(origin + '/broker/');
        if (c.storage) await s.page.evaluate((v) => { localStorage.setItem('short', 'eyJtooshort'); localStorage.setItem('tok', v); }, c.storage);
        await s.page.evaluate(script);
        await s.page.evaluate(c.run);
        await api.called('/api/token');
        const want = typeof c.alert === 'function' ? c.alert(origin) : c.alert;
        for (let i = 0; i < 200 && !alerts.length; i++) await new Promise((r) => setTimeout(r, 20));
        assert.deepEqual(alerts, [want]);
        assert.deepEqual(api.to('/api/token').map((x) => x.body), [{ token: c.token, source: 'bookmarklet' }]);
      } finally {
        await s.close();
      }
    });
  }

  test('with nothing to capture it says it is listening after five seconds', async () => {
    const s = await scriptedPage(source.url);
    try {
      const script = decodeURIComponent((await s.page.getAttribute('#c_bookmarklet', 'href')).slice('javascript:'.length));
      await s.page.route(/\/broker\//, (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<p>broker</p>' }));
      const api = await stubApi(s.page);
      const alerts = [];
      s.page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
      await s.page.goto(new URL(source.url).origin + '/broker/');
      await s.page.evaluate(script);
      await s.page.evaluate(() => fetch('/broker/x', { headers: { Authorization: 'Bearer not-a-jwt' } }));
      for (let i = 0; i < 500 && !alerts.length; i++) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(alerts, ['Halvora is listening on the Tradovate tab. Click a symbol (or wait a few seconds) and it will grab your session token.']);
      assert.equal(api.to('/api/token').length, 0);
    } finally {
      await s.close();
    }
  });
});

describe('first-run panel', () => {
  const onboarding = (over = {}) => message({ accounts: [account(7, 'EVAL-7')], needs_onboarding: true, ...over });

  test('lists every preset, posts the chosen one and closes', async () => {
    const s = await scriptedPage(source.url, { width: 440, height: 900 });
    try {
      const api = await stubApi(s.page, { '/api/onboard': { json: { ok: true, applied: 'Topstep 50K Combine' } } });
      await s.push(onboarding());
      assert.equal(await s.visible('#onboard'), true);
      assert.equal(await s.text('#onboard .label'), 'FIRST RUN');
      assert.equal(await s.text('#onboard h2'), 'Whose rules should I enforce?');
      assert.equal(await s.text('#onboard .lead'), "Pick your account and I'll load that firm's limits — with your line set inside theirs, so you stop while stopping is still free.");
      assert.equal(await s.text('#onboard .lead b'), 'inside');
      assert.deepEqual(await s.page.locator('.ob-firm').allInnerTexts(), ['ELITE TRADER FUNDING', 'TOPSTEP', 'APEX TRADER FUNDING']);
      const buttons = s.page.locator('.ob-acct');
      assert.equal(await buttons.count(), 8);
      assert.equal(await buttons.first().locator('.l1').textContent(), '50K EOD');
      assert.equal(await buttons.first().locator('.l2').textContent(), 'your limit $900 · they fail you at $1100 · 8 contracts');
      await s.color('.ob-acct .l2 .c-green', 'rgb(16, 185, 129)');
      await s.page.screenshot({ path: path.join(ARTIFACTS, 'first-run.png'), fullPage: true });

      // Still open on the next message: built once, not twice.
      await s.push(onboarding());
      assert.equal(await buttons.count(), 8);
      await buttons.nth(2).click();
      await until(s.page, () => document.getElementById('onboard').hidden, null, 'closed');
      assert.deepEqual(api.to('/api/onboard').map((c) => c.body), [{ firm: 1, account: 0 }]);
      await s.push(onboarding({ needs_onboarding: false }));
      assert.equal(await s.visible('#onboard'), false);
    } finally {
      await s.close();
    }
  });

  test('skip posts the skip and closes even when the request fails', async () => {
    const s = await scriptedPage(source.url);
    try {
      const api = await stubApi(s.page, { '/api/onboard': { abort: true } });
      await s.push(onboarding());
      await s.page.click('#ob_skip');
      await until(s.page, () => document.getElementById('onboard').hidden, null, 'closed');
      assert.deepEqual(api.to('/api/onboard').map((c) => c.body), [{ skip: true }]);
    } finally {
      await s.close();
    }
  });

  test('a breach arriving while it is open: the day-over screen wins', async () => {
    const s = await scriptedPage(source.url);
    try {
      await s.push(onboarding());
      assert.equal(await s.visible('#onboard'), true);
      const lost = account(7, 'EVAL-7', { pnl: -600, loss_pct: 120, trades: 2 });
      await s.push(onboarding({ accounts: [lost], breach: { account: 'EVAL-7', pnl: -600, limit: 500, pct: 120, trades: 2 } }));
      assert.equal(await s.visible('#breach'), true);
      const top = await s.page.evaluate(() => document.elementFromPoint(innerWidth / 2, innerHeight / 2).closest('.overlay')?.id);
      assert.equal(top, 'breach');
      await s.push(onboarding());
      assert.equal(await s.visible('#onboard'), true, 'back once the breach is gone');
    } finally {
      await s.close();
    }
  });
});
