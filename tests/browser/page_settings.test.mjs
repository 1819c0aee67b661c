// The settings panel: what each block sends, what it shows for each answer, and where it sits.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { closeChromium, until } from './lib/chromium.mjs';
import { scriptedPage } from './lib/scripted.mjs';
import { LIMITS, account, message } from './lib/states.mjs';
import { startPageSource } from './lib/page_source.mjs';
import { stubApi } from './lib/api_stub.mjs';

const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');
const EVIL = '<img src=x onerror="window.__pwned=1">';
const GREEN = 'rgb(16, 185, 129)';
// The six rules these cases edit; the later rules ride along unchanged in every save.
const FIELDS = Object.keys(LIMITS).slice(0, 6);
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36';
const source = await startPageSource();
after(async () => { await closeChromium(); await source.stop(); });

const STRUCTURE = {
  session_windows: [
    { name: 'NY #2', days: ['Mon', 'Wed', 'Fri'], start: '09:30', end: '11:30', timezone: 'America/New_York' },
    { name: EVIL, days: ['Tue'], start: '13:00', end: '15:00', timezone: '' },
  ],
  instruments: { NQ: 20, MNQ: 2 },
  accounts: [{ match: 'He said "50K"', start_balance: 50000, max_drawdown: 2500, trailing: false, profit_target: 3000 }],
};
function state(over = {}) {
  return message({
    accounts: [account(7, 'APEX-50K-7'), account(9, EVIL)],
    rules: {
      ...LIMITS, accounts: {
        'APEX-50K-7': { effective: { ...LIMITS, daily_loss_limit: 1000, max_contracts: 6 }, overridden: true },
        [EVIL]: { effective: { ...LIMITS }, overridden: false },
      },
    },
    structure: STRUCTURE,
    coach: { tone: 'blunt', speak: false, opacity: 100, edge: 'soft' },
    ...over,
  });
}
const fieldValues = (s) => Promise.all(FIELDS.map((f) => s.page.inputValue('#s_' + f)));
const waitText = (s, sel, want) => until(s.page, ([q, t]) => document.querySelector(q).textContent === t, [sel, want], `${sel}: ${want}`);
async function openPanel(s) {
  if (!(await s.visible('#settings'))) await s.page.click('#gear');
  assert.equal(await s.visible('#settings'), true);
}
async function withPage(opts, fn) {
  const s = await scriptedPage(source.url, opts);
  const dialogs = [];
  s.page.on('dialog', (d) => { dialogs.push(d.message()); (s.acceptDialogs ? d.accept() : d.dismiss()); });
  s.dialogs = dialogs;
  try {
    await fn(s);
  } finally {
    await s.close();
  }
}

describe('settings panel: rules', () => {
  test('fields come from the rules; bad input, refusals, failures and saves each read as text', () => withPage({}, async (s) => {
    const api = await stubApi(s.page);
    await s.push(state());
    await openPanel(s);
    await s.color('#gear', GREEN);
    assert.deepEqual(await fieldValues(s), ['500', '8', '3', '15', '180', '4']);

    await s.page.fill('#s_cooldown_minutes', '');
    await s.page.click('#s_save');
    assert.equal(await s.text('#s_err'), 'Every field needs a number.');
    assert.equal(api.to('/api/rules').length, 0);

    const cases = [
      { reply: { hold: true, status: 400, json: { error: 'max_trades_per_day out of range (1–1000)' } }, err: 'max_trades_per_day out of range (1–1000)' },
      { reply: { status: 400, json: {} }, err: 'Could not save.' },
      { reply: { abort: true }, err: 'Network error.' },
      { reply: { json: { ok: true, saved: false } }, err: 'Saved. (couldn\u2019t write the file)', closes: true },
      { reply: { json: { ok: true, saved: true } }, err: 'Saved. Applied to your next fill.', closes: true },
    ];
    for (const c of cases) {
      api.set('/api/rules', c.reply);
      await openPanel(s);
      await s.page.fill('#s_cooldown_minutes', '20');
      const n = api.to('/api/rules').length;
      await s.page.click('#s_save');
      await api.called('/api/rules', n + 1);
      if (c.reply.hold) {
        assert.equal(await s.text('#s_save'), 'Saving…');
        assert.equal(await s.page.isDisabled('#s_save'), true);
        await api.release('/api/rules');
      }
      await waitText(s, '#s_err', c.err);
      assert.equal(await s.page.locator('#s_err.ok').count(), c.closes ? 1 : 0, c.err);
      assert.equal(await s.text('#s_save'), 'Save rules');
      assert.deepEqual(api.to('/api/rules').at(-1).body, { ...LIMITS, cooldown_minutes: 20 });
      if (c.closes) await until(s.page, () => document.getElementById('settings').hidden, null, 'closed after a save');
      else assert.equal(await s.visible('#settings'), true);
    }
    assert.equal(await s.page.locator('#gear.on').count(), 0);
  }));

  test('a preset fills the fields and the note and sends nothing; reopening shows the rules again', () => withPage({}, async (s) => {
    const api = await stubApi(s.page);
    await s.push(state());
    await openPanel(s);
    const options = await s.page.locator('#s_preset option').allTextContents();
    assert.equal(options.length, 9);
    assert.deepEqual(options.slice(0, 3), ['Preset: pick your firm…', 'Elite Trader Funding — 50K EOD', 'Elite Trader Funding — 100K EOD']);
    await s.page.selectOption('#s_preset', '1:0');
    assert.deepEqual(await fieldValues(s), ['800', '5', '2', '30', '180', '5']);
    assert.equal(await s.text('#s_preset_note'), 'Your line: $800 · Topstep fails you at $1000. That $200 gap is the account you keep — you stop while stopping is still free. Plus 5 contracts and our discipline defaults. Tune, then save.');
    assert.equal(await s.text('#s_preset_note b'), 'Your line: $800');
    await s.page.selectOption('#s_preset', '');
    assert.equal(await s.text('#s_preset_note'), '');
    await s.page.click('#s_close');
    await openPanel(s);
    assert.deepEqual(await fieldValues(s), ['500', '8', '3', '15', '180', '4']);
    assert.deepEqual(api.calls, []);
  }));

  test('scope: an account\'s own limits, its custom note, reset to global and a scoped save', () => withPage({}, async (s) => {
    const api = await stubApi(s.page, { '/api/rules': { json: { ok: true, saved: true } } });
    await s.push(state());
    await openPanel(s);
    assert.equal(await s.text('#s_scope_block .cap'), 'Rules apply to');
    assert.deepEqual(await s.page.locator('#s_scope option').allTextContents(), ['All accounts (global)', 'APEX-50K-7 · custom', EVIL]);
    assert.equal(await s.page.locator('#settings img').count(), 0);

    await s.page.selectOption('#s_scope', 'APEX-50K-7');
    assert.deepEqual(await fieldValues(s), ['1000', '8', '3', '15', '180', '6']);
    assert.equal(await s.text('#s_scope_note'), 'Custom limits for this account. Reset to global');
    await s.page.click('#s_scope_note button');
    await api.called('/api/rules');
    assert.deepEqual(api.to('/api/rules')[0].body, { account: 'APEX-50K-7', reset_override: true });
    // The server's next message no longer has the override; the block repaints from it.
    const reset = state();
    reset.rules.accounts['APEX-50K-7'] = { effective: { ...LIMITS }, overridden: false };
    await s.push(reset);
    await waitText(s, '#s_scope_note', 'Saving here sets limits for THIS account only.');
    assert.equal(await s.page.inputValue('#s_scope'), 'APEX-50K-7', 'the choice stays');
    assert.deepEqual(await fieldValues(s), ['500', '8', '3', '15', '180', '4']);

    await s.page.selectOption('#s_scope', EVIL);
    await s.page.fill('#s_max_contracts', '2');
    await s.page.click('#s_save');
    await waitText(s, '#s_err', `Saved for ${EVIL}. Applied to your next fill.`);
    assert.deepEqual(api.to('/api/rules').at(-1).body, { ...LIMITS, max_contracts: 2, account: EVIL });

    // Reopened after that account is gone: back to global. With no account at all the block hides.
    await until(s.page, () => document.getElementById('settings').hidden, null, 'closed');
    await s.push(state({ rules: { ...LIMITS, accounts: { 'APEX-50K-7': reset.rules.accounts['APEX-50K-7'] } } }));
    await openPanel(s);
    assert.equal(await s.page.inputValue('#s_scope'), '');
    assert.equal(await s.text('#s_scope_note'), '');
    await s.page.click('#s_close');
    await s.push(state({ rules: { ...LIMITS, daily_loss_limit: 750, accounts: {} } }));
    await openPanel(s);
    assert.equal(await s.visible('#s_scope_block'), false);
    await s.page.click('#s_save');
    await waitText(s, '#s_err', 'Saved. Applied to your next fill.');
    assert.deepEqual(api.to('/api/rules').at(-1).body, { ...LIMITS, daily_loss_limit: 750 });
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
  }));
});

describe('settings panel: sessions, instruments and account risk', () => {
  test('rows come from the structure, are checked before sending and are sent whole', () => withPage({}, async (s) => {
    const api = await stubApi(s.page);
    await s.push(state());
    await openPanel(s);
    const win = s.page.locator('#s_windows .win-row');
    assert.deepEqual(await win.locator('.w-name').evaluateAll((es) => es.map((e) => e.value)), ['NY #2', EVIL]);
    assert.deepEqual(await win.first().locator('.days button.on').allTextContents(), ['Mon', 'Wed', 'Fri']);
    await s.color('#s_windows .days button.on', 'rgb(4, 20, 13)');
    assert.deepEqual([await win.first().locator('.w-start').inputValue(), await win.first().locator('.w-end').inputValue(),
      await win.first().locator('.w-tz').inputValue()], ['09:30', '11:30', 'America/New_York']);
    assert.deepEqual(await s.page.locator('#s_instruments .inst-row').evaluateAll((rs) =>
      rs.map((r) => [r.querySelector('.i-sym').value, r.querySelector('.i-mult').value])), [['NQ', '20'], ['MNQ', '2']]);
    const risk = s.page.locator('#s_risk .risk-row').first();
    assert.equal(await risk.locator('.r-match').inputValue(), 'He said "50K"');
    assert.equal(await risk.locator('.r-trailing').isChecked(), false);

    // An edit survives closing and reopening.
    await win.first().locator('.w-name').fill('NY #2 ');
    await s.page.click('#s_close');
    await openPanel(s);
    assert.equal(await win.first().locator('.w-name').inputValue(), 'NY #2 ');

    // New rows: a weekday window 09:30–11:30, an empty instrument, an empty trailing risk row.
    await s.page.click('#s_add_window');
    const fresh = win.nth(2);
    assert.deepEqual(await fresh.locator('.days button.on').allTextContents(), ['Mon', 'Tue', 'Wed', 'Thu', 'Fri']);
    assert.deepEqual([await fresh.locator('.w-name').inputValue(), await fresh.locator('.w-start').inputValue(),
      await fresh.locator('.w-end').inputValue(), await fresh.locator('.w-tz').inputValue()], ['', '09:30', '11:30', '']);
    for (const d of ['Mon', 'Tue', 'Wed', 'Thu', 'Fri']) await fresh.locator('.days button', { hasText: d }).click();
    await win.nth(1).locator('.w-end').fill('');
    await s.page.click('#s_add_instrument');
    await s.page.click('#s_struct_save');
    assert.equal(await s.text('#s_struct_result'), 'every instrument needs a symbol and a positive $/point');
    await s.page.locator('#s_instruments .inst-row').nth(2).locator('.i-sym').fill(' mes ');
    await s.page.locator('#s_instruments .inst-row').nth(2).locator('.i-mult').fill('5');
    await s.page.click('#s_struct_save');
    assert.equal(await s.text('#s_struct_result'), 'every window needs days and both times');
    await s.page.click('#s_add_risk');
    const added = s.page.locator('#s_risk .risk-row').nth(1);
    assert.equal(await added.locator('.r-trailing').isChecked(), true);
    await s.page.click('#s_struct_save');
    assert.equal(await s.text('#s_struct_result'), 'every account row needs a match, start balance and drawdown');
    assert.equal(api.to('/api/structure').length, 0);

    await fresh.locator('.x').click();
    await win.nth(1).locator('.w-end').fill('15:00');
    await added.locator('.r-match').fill(' 100K ');
    await added.locator('.r-start').fill('100000');
    await added.locator('.r-dd').fill('3000');
    const replies = [
      { reply: { hold: true, json: { ok: true, saved: true } }, result: 'Saved — applied immediately.' },
      { reply: { json: { ok: true, saved: false } }, result: 'Applied (couldn\u2019t write the file).' },
      { reply: { status: 400, json: { error: "bad session window 'NY #2 ': unknown time zone" } }, result: "bad session window 'NY #2 ': unknown time zone" },
      { reply: { status: 400, json: {} }, result: 'Could not save.' },
      { reply: { abort: true }, result: 'Network error.' },
    ];
    for (const c of replies) {
      api.set('/api/structure', c.reply);
      const n = api.to('/api/structure').length;
      await s.page.click('#s_struct_save');
      await api.called('/api/structure', n + 1);
      if (c.reply.hold) {
        assert.equal(await s.page.isDisabled('#s_struct_save'), true);
        await api.release('/api/structure');
      }
      await waitText(s, '#s_struct_result', c.result);
      assert.equal(await s.page.isDisabled('#s_struct_save'), false);
    }
    assert.deepEqual(api.to('/api/structure')[0].body, {
      session_windows: [
        { name: 'NY #2 ', days: ['Mon', 'Wed', 'Fri'], start: '09:30', end: '11:30', timezone: 'America/New_York' },
        { name: EVIL, days: ['Tue'], start: '13:00', end: '15:00', timezone: '' },
      ],
      instruments: { NQ: 20, MNQ: 2, MES: 5 },
      accounts: [
        STRUCTURE.accounts[0],
        { match: '100K', start_balance: 100000, max_drawdown: 3000, trailing: true, profit_target: 0 },
      ],
    });

    // No instruments left: the server's refusal is shown. Empty lists are still sent.
    api.set('/api/structure', { status: 400, json: { error: 'at least one instrument is required' } });
    for (const x of await s.page.locator('#s_instruments .x').all()) await s.page.locator('#s_instruments .x').first().click();
    for (const x of await s.page.locator('#s_windows .x').all()) await s.page.locator('#s_windows .x').first().click();
    await s.page.click('#s_struct_save');
    await waitText(s, '#s_struct_result', 'at least one instrument is required');
    const last = api.to('/api/structure').at(-1).body;
    assert.deepEqual([last.session_windows, last.instruments], [[], {}]);

    // After a successful save the rows are rebuilt from the next message at the next opening.
    api.set('/api/structure', { json: { ok: true, saved: true } });
    await s.page.click('#s_add_instrument');
    await s.page.locator('#s_instruments .i-sym').fill('ES');
    await s.page.locator('#s_instruments .i-mult').fill('50');
    await s.page.click('#s_struct_save');
    await waitText(s, '#s_struct_result', 'Saved — applied immediately.');
    await s.push(state({ structure: { session_windows: [], instruments: { ES: 50 }, accounts: [] } }));
    await s.page.click('#s_close');
    await openPanel(s);
    assert.equal(await s.page.locator('#s_risk .risk-row').count(), 0);
    assert.equal(await s.page.locator('#s_instruments .inst-row').count(), 1);
    assert.equal(await s.page.locator('#settings img').count(), 0);
  }));
});

describe('settings panel: coach, session and account controls', () => {
  // The server's coach settings, changed by what is posted; a voice name is not part of them.
  const coachServer = (coach) => (body) => {
    for (const k of ['tone', 'speak', 'opacity']) if (k in body) coach[k] = body[k];
    return { json: { ok: true, saved: true, coach: { ...coach } } };
  };
  const VOICES = {
    voices: [{ name: 'Samantha (Premium)', locale: 'en_US', quality: 2 }, { name: 'Alex', locale: 'en_US', quality: 1 }, { name: EVIL, locale: 'en_GB', quality: 1 }],
    current: 'Alex', has_premium: true,
  };

  test('tone, speaker, voice list and audition', () => withPage({}, async (s) => {
    const api = await stubApi(s.page, { '/api/coach': coachServer({ tone: 'blunt', speak: false, opacity: 100, edge: 'soft' }), '/api/voices': { json: VOICES } });
    await s.push(state());
    await openPanel(s);
    assert.deepEqual(await s.page.locator('#s_tone button.on').allTextContents(), ['Blunt']);
    assert.equal(await s.visible('#s_voice_row'), false);
    assert.equal(await s.page.getAttribute('#s_speak', 'aria-pressed'), 'false');
    assert.equal(api.to('/api/voices').length, 0, 'no voice list while the speaker is off');

    await s.page.click('#s_tone button[data-tone="brutal"]');
    await api.called('/api/coach');
    assert.deepEqual(api.to('/api/coach')[0].body, { tone: 'brutal' });
    assert.deepEqual(await s.page.locator('#s_tone button.on').allTextContents(), ['Brutal']);
    await s.color('#s_tone button.on', 'rgb(239, 68, 68)', 'backgroundColor');
    await s.color('#s_tone button.on', 'rgb(255, 255, 255)');

    await s.page.click('#s_speak');
    await api.called('/api/coach', 2);
    assert.deepEqual(api.to('/api/coach')[1].body, { speak: true });
    await api.called('/api/voices');
    await waitText(s, '#s_voice_hint', 'Tip: the richer voices at the top of the list sound far more human than the defaults.');
    assert.equal(await s.page.getAttribute('#s_speak', 'aria-pressed'), 'true');
    assert.deepEqual(await s.page.locator('#s_voice option').allTextContents(),
      ['Samantha (Premium)  (en-US)', 'Alex  (en-US)', `${EVIL}  (en-GB)`]);
    assert.equal(await s.page.inputValue('#s_voice'), 'Alex');
    assert.deepEqual(await s.page.locator('#s_tone button.on').allTextContents(), ['Brutal']);

    await s.page.selectOption('#s_voice', EVIL);
    await api.called('/api/coach', 3);
    assert.deepEqual(api.to('/api/coach')[2].body, { voice_name: EVIL });
    api.set('/api/voice-test', { hold: true, json: { ok: true } });
    await s.page.click('#s_hear');
    await api.called('/api/voice-test');
    assert.equal(await s.text('#s_hear'), 'Speaking…');
    assert.equal(await s.page.isDisabled('#s_hear'), true);
    await api.release('/api/voice-test');
    await waitText(s, '#s_hear', 'Hear it');
    assert.deepEqual(api.to('/api/voice-test')[0].body, { voice: EVIL });

    // Fetched once per page load; after a reload a failing list says so.
    await s.page.click('#s_speak');
    await s.page.click('#s_speak');
    await api.called('/api/coach', 5);
    assert.equal(api.to('/api/voices').length, 1);
    api.set('/api/voices', { status: 500, json: { error: 'boom' } });
    await s.load();
    await s.push(state({ coach: { tone: 'blunt', speak: true, opacity: 100, edge: 'soft' } }));
    await openPanel(s);
    await waitText(s, '#s_voice_hint', 'Could not read the installed voices.');
    assert.equal(await s.page.locator('#settings img').count(), 0);
  }));

  test('start at login follows the reply; a failed switch keeps the wanted state', () => withPage({}, async (s) => {
    const api = await stubApi(s.page, { '/api/autostart': { hold: true, json: { ok: false, enabled: false } } });
    await s.push(state({ autostart: false }));
    await openPanel(s);
    await s.page.click('#s_autostart');
    await api.called('/api/autostart');
    assert.equal(await s.page.getAttribute('#s_autostart', 'aria-pressed'), 'true', 'flipped before the reply');
    assert.deepEqual(api.to('/api/autostart')[0].body, { enabled: true });
    await api.release('/api/autostart');
    await until(s.page, () => document.getElementById('s_autostart').getAttribute('aria-pressed') === 'false', null, 'follows enabled');
    api.set('/api/autostart', { abort: true });
    await s.page.click('#s_autostart');
    await api.called('/api/autostart', 2);
    assert.equal(await s.page.getAttribute('#s_autostart', 'aria-pressed'), 'true');
    await s.page.click('#s_close');
    await s.push(state({ autostart: true }));
    await openPanel(s);
    assert.equal(await s.page.getAttribute('#s_autostart', 'aria-pressed'), 'true');
  }));

  test('test alert lists only the channels that fired', () => withPage({}, async (s) => {
    const api = await stubApi(s.page);
    await s.push(state());
    await openPanel(s);
    const cases = [
      { reply: { hold: true, json: { ok: true, on_screen: true, spoken: true, pushed: true } }, text: 'on screen ✓ · spoken ✓ · phone ✓' },
      { reply: { json: { ok: true, on_screen: true, spoken: false, pushed: false } }, text: 'on screen ✓ · speaker OFF' },
      { reply: { json: { ok: true, on_screen: true, spoken: false, pushed: false, held: true } }, text: 'held back by the pause — resume call-outs, then test again' },
      { reply: { abort: true }, text: 'failed — is the app still running?' },
    ];
    for (const c of cases) {
      api.set('/api/test-alert', c.reply);
      const n = api.to('/api/test-alert').length;
      await s.page.click('#s_test');
      await api.called('/api/test-alert', n + 1);
      if (c.reply.hold) {
        assert.equal(await s.text('#s_test_result'), 'sending…');
        assert.equal(await s.page.isDisabled('#s_test'), true);
        await api.release('/api/test-alert');
      }
      await waitText(s, '#s_test_result', c.text);
      assert.equal(await s.page.isDisabled('#s_test'), false);
    }
    assert.equal(api.to('/api/test-alert')[0].body, undefined, 'no body');
  }));

  test('pause, resume, reset today and diagnostics share one result line', () => withPage({}, async (s) => {
    const api = await stubApi(s.page, { '/api/diagnostics': { json: { ok: true, path: '/data/diagnostics-1.txt' } } });
    await s.push(state());
    await openPanel(s);
    const run = async (sel, path, want) => {
      const n = api.to(path).length;
      await s.page.click(sel);
      await api.called(path, n + 1);
      await waitText(s, '#s_session_result', want);
      return api.to(path).at(-1).body;
    };
    assert.equal(await s.text('#s_snooze'), 'Pause call-outs · 15 min');
    assert.deepEqual(await run('#s_snooze', '/api/snooze', 'Paused 15 min. Critical alerts (limit hit, not watching) still fire.'), { minutes: 15 });
    await s.push(state({ snooze_left_s: 880 }));
    assert.equal(await s.text('#s_snooze'), 'Resume call-outs now');
    assert.deepEqual(await run('#s_snooze', '/api/snooze', 'Call-outs live again.'), { cancel: true });
    api.set('/api/snooze', { abort: true });
    await run('#s_snooze', '/api/snooze', 'Failed — is the app running?');

    await s.page.click('#s_reset');
    assert.deepEqual(s.dialogs, ["Reset trade count, loss streak, cooldowns and flags for today?\nYour P&L stays exactly what the broker says it is."]);
    assert.equal(api.to('/api/reset-today').length, 0, 'cancelled: nothing sent');
    s.acceptDialogs = true;
    assert.equal(await run('#s_reset', '/api/reset-today', 'Counters reset. The P&L is still real.'), undefined);

    await run('#s_diag', '/api/diagnostics', 'Diagnostics file revealed in your file manager — attach it to your message.');
    api.set('/api/diagnostics', { status: 500, json: { error: 'could not write the file' } });
    await run('#s_diag', '/api/diagnostics', 'could not write the file');
    api.set('/api/diagnostics', { abort: true });
    await run('#s_diag', '/api/diagnostics', 'Failed — is the app running?');
  }));

  test('sign-out asks first; a refusal or a failure is shown and the panel stays', () => withPage({}, async (s) => {
    const api = await stubApi(s.page, { '/api/logout': { status: 400, json: { error: 'replay mode — nothing to sign out of' } } });
    await s.push(state());
    await openPanel(s);
    await s.page.click('#s_signout');
    assert.equal(s.dialogs.length, 1);
    assert.equal(api.to('/api/logout').length, 0, 'cancelled: nothing sent');
    s.acceptDialogs = true;
    for (const [reply, err] of [[null, 'replay mode — nothing to sign out of'], [{ abort: true }, 'Network error.'], [{ status: 400, json: {} }, 'Could not sign out.']]) {
      if (reply) api.set('/api/logout', reply);
      await s.page.click('#s_signout');
      await waitText(s, '#s_err', err);
      await waitText(s, '#s_signout', 'Sign out / switch account');
      assert.equal(await s.visible('#settings'), true);
    }
    assert.equal(await s.page.evaluate(() => silentTried || signedOut), false);
  }));

  test('transparency: widget only, live while sliding, saved on release, restored on the bridge signal', async () => {
    await withPage({}, async (s) => {
      await s.push(state());
      await openPanel(s);
      await until(s.page, () => typeof inAppDecided !== 'undefined' && inAppDecided, null, 'decided');
      assert.equal(await s.visible('#s_opacity_block'), false);
    });
    await withPage({ bridge: true, query: '?compact', width: 340, height: 640 }, async (s) => {
      const api = await stubApi(s.page, { '/api/coach': coachServer({ tone: 'blunt', speak: false, opacity: 90, edge: 'soft' }) });
      await s.push(state({ coach: { tone: 'blunt', speak: false, opacity: 90, edge: 'soft' } }));
      await openPanel(s);
      assert.equal(await s.visible('#s_opacity_block'), true);
      assert.equal(await s.text('#s_opacity_val'), '90%');
      assert.equal(await s.page.evaluate(() => document.body.classList.contains('edge-soft')), true);
      await s.page.evaluate(() => {
        const r = document.getElementById('s_opacity');
        r.value = '70';
        r.dispatchEvent(new Event('input'));
      });
      assert.equal(await s.text('#s_opacity_val'), '70%');
      assert.equal(await s.page.evaluate(() => document.body.classList.contains('edge-strong')), true);
      assert.deepEqual((await s.bridgeCalls()).at(-1), ['set_opacity', 70]);
      assert.equal(api.to('/api/coach').length, 0, 'nothing sent while sliding');
      await s.page.evaluate(() => document.getElementById('s_opacity').dispatchEvent(new Event('change')));
      await api.called('/api/coach');
      assert.deepEqual(api.to('/api/coach')[0].body, { opacity: 70 });
      await until(s.page, () => lastData.coach.opacity === 70, null, 'reply painted');

      await s.push(state({ coach: { tone: 'blunt', speak: false, opacity: 60, edge: 'soft' } }));
      await s.page.evaluate(() => window.dispatchEvent(new Event('halvora-bridge-ready')));
      assert.deepEqual((await s.bridgeCalls()).at(-1), ['set_opacity', 60]);
    });
  });
});

describe('settings panel: platform wording and placement', () => {
  const platforms = [
    {
      name: 'macOS', userAgent: MAC_UA, keys: '⌘⌥J', autostart: 'opens with your Mac, already watching',
      revealed: 'Diagnostics file revealed in Finder — attach it to your message.',
      basic: 'These are the basic voices. System Settings → Accessibility → Spoken Content → System Voice → Manage Voices — download a Siri or Premium voice, then restart Halvora.',
    },
    {
      name: 'Linux', keys: 'Ctrl+Shift+J', autostart: 'opens with this computer, already watching',
      revealed: 'Diagnostics file revealed in your file manager — attach it to your message.',
      basic: "These are the espeak-ng voices of this computer. More voices come with your distribution's speech packages — install one, then restart Halvora.",
    },
  ];
  for (const p of platforms) {
    test(`${p.name} wording`, () => withPage({ userAgent: p.userAgent }, async (s) => {
      await s.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      const api = await stubApi(s.page, {
        '/api/voices': { json: { voices: [{ name: 'en-us', locale: 'en_US', quality: 1 }], current: '', has_premium: false } },
        '/api/diagnostics': { json: { ok: true, path: '/x/diagnostics-1.txt' } },
      });
      await s.push(state({ coach: { tone: 'blunt', speak: true, opacity: 100, edge: 'soft' } }));
      await openPanel(s);
      assert.equal(await s.text('#s_autostart_sub'), p.autostart);
      await waitText(s, '#s_voice_hint', p.basic);
      await s.page.click('#s_diag');
      await waitText(s, '#s_session_result', p.revealed);
      await s.page.click('#s_close');
      await s.push(state({ conn: { state: 'waiting_token', detail: '' } }));
      await s.page.click('#c_snippet');
      await waitText(s, '#c_snippet', `Copied — paste in the Tradovate console (${p.keys}), press Enter`);
      assert.equal(api.to('/api/voices').length, 1);
    }));
  }

  const layouts = [
    { name: 'full', query: '', width: 440, height: 900, shot: 'settings-full.png' },
    { name: 'compact', query: '?compact', width: 340, height: 600, bridge: true, shot: 'settings-compact.png' },
  ];
  for (const l of layouts) {
    test(`${l.name} layout: the panel starts at the rail's bottom edge and the gear stays usable`, () => withPage(l, async (s) => {
      await stubApi(s.page, { '/api/voices': { json: { voices: [{ name: 'en-us', locale: 'en_US' }], current: 'en-us', has_premium: false } } });
      await s.push(state({ coach: { tone: 'blunt', speak: true, opacity: 100, edge: 'soft' } }));
      await s.page.click('#gear');
      const geo = await s.page.evaluate(() => {
        const rail = document.getElementById('dragbar').getBoundingClientRect();
        const gear = document.getElementById('gear').getBoundingClientRect();
        const hit = document.elementFromPoint(gear.x + gear.width / 2, gear.y + gear.height / 2);
        return { top: document.getElementById('settings').getBoundingClientRect().top, railBottom: rail.bottom, gearOnTop: hit && hit.id === 'gear' };
      });
      assert.equal(geo.top, geo.railBottom);
      assert.ok(geo.railBottom > (l.name === 'full' ? 70 : 30), `rail bottom ${geo.railBottom}`);
      assert.equal(geo.gearOnTop, true);
      await s.page.setViewportSize({ width: l.width, height: 2400 });
      await s.page.screenshot({ path: path.join(ARTIFACTS, l.shot) });
      await s.page.click('#gear');
      assert.equal(await s.visible('#settings'), false);
    }));
  }
});
