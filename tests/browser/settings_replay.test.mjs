// The panels against the real halvora binary in replay: a change made in the settings panel
// judges the next fill, lands in config.yaml with the trader's comments kept, and survives a restart.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { closeChromium, openBrowser, until } from './lib/chromium.mjs';
import { ROOT, fixture, startHalvora } from './lib/halvora.mjs';

const binary = process.env.HALVORA_BINARY;
if (!binary) throw new Error('set HALVORA_BINARY, or start these tests through run.mjs <path to halvora>');
const SHIPPED = path.join(ROOT, 'resources/config.yaml');
const folders = [];
after(async () => {
  await closeChromium();
  for (const f of folders) rmSync(f, { recursive: true, force: true });
});

// A throw-away configuration folder holding a copy of the shipped config.yaml.
function configCopy() {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'halvora-settings-'));
  folders.push(folder);
  const config = path.join(folder, 'config.yaml');
  copyFileSync(SHIPPED, config);
  return config;
}
const text = (page, sel) => page.locator(sel).first().textContent();
const waitText = (page, sel, want) => until(page, ([q, t]) => document.querySelector(q)?.textContent === t, [sel, want], `${sel}: ${want}`);

async function session(opts, fn) {
  const h = await startHalvora(binary, opts);
  const b = await openBrowser({ width: 440, height: 1000 });
  try {
    const page = await b.page();
    page.on('dialog', (d) => d.accept());
    await page.goto(h.url);
    await until(page, () => typeof lastData !== 'undefined' && !!lastData, null, 'first state');
    await fn(page, h);
  } finally {
    await b.close();
    await h.stop();
  }
}
async function openSettings(page) {
  await page.click('#gear');
  await until(page, () => !document.getElementById('settings').hidden, null, 'settings open');
}

describe('settings panel against halvora', () => {
  test('a cap lowered mid-replay judges the next fill; config.yaml changes only in that line', async () => {
    const config = configCopy();
    await session({ fixturePath: fixture('rule_change.json'), configPath: config }, async (page, h) => {
      await waitText(page, '#trades-val', '1');
      await openSettings(page);
      assert.equal(await page.inputValue('#s_max_contracts'), '4');
      await page.fill('#s_max_contracts', '1');
      await page.click('#s_save');
      await waitText(page, '#s_err', 'Saved. Applied to your next fill.');
      assert.equal(await text(page, '#trades-val'), '1', 'the second fill came before the change: the fixture is paced too fast');
      assert.deepEqual(await page.locator('#feed .alert .rule').allTextContents().then((r) => r.filter((x) => x === 'Oversize')), []);

      await h.replayDone(30000);
      await until(page, () => [...document.querySelectorAll('#feed .alert .rule')].some((e) => e.textContent === 'Oversize'),
        null, 'the second fill called out as oversize');
      assert.equal(await text(page, '#cap-val'), '1');
    });
    const before = readFileSync(SHIPPED, 'utf8').split('\n');
    const after_ = readFileSync(config, 'utf8').split('\n');
    assert.equal(after_.length, before.length);
    const changed = before.map((line, i) => [line, after_[i]]).filter(([a, b]) => a !== b);
    assert.deepEqual(changed, [['  max_contracts: 4', '  max_contracts: 1']]);
  });

  test('windows, instruments and risk rows with awkward text survive a restart', async () => {
    const config = configCopy();
    const opts = { fixturePath: fixture('two_accounts.json'), configPath: config };
    await session(opts, async (page) => {
      await openSettings(page);
      const win = page.locator('#s_windows .win-row').first();
      await win.locator('.w-name').fill('NY #2');
      await page.locator('#s_risk .r-match').first().fill('He said "50K"');
      await page.click('#s_struct_save');
      await waitText(page, '#s_struct_result', 'Saved — applied immediately.');
    });
    const yaml = readFileSync(config, 'utf8');
    assert.match(yaml, /^# When you mean to trade\./m, 'comments above the blocks stay');
    assert.match(yaml, /^# Time zone of your trading day/m);
    await session(opts, async (page) => {
      await openSettings(page);
      assert.deepEqual(await page.locator('#s_windows .w-name').evaluateAll((es) => es.map((e) => e.value)), ['NY #2', 'NY afternoon']);
      assert.equal(await page.locator('#s_risk .r-match').first().inputValue(), 'He said "50K"');
      const inst = await page.locator('#s_instruments .inst-row').evaluateAll((rs) =>
        rs.map((r) => r.querySelector('.i-sym').value + ' ' + r.querySelector('.i-mult').value));
      assert.deepEqual(inst, ['NQ 20', 'MNQ 2', 'ES 50', 'MES 5', 'YM 5', 'MYM 0.5', 'RTY 50', 'M2K 5', 'CL 1000', 'MCL 100', 'GC 100', 'MGC 10']);
    });
  });

  test('the first-run panel applies the chosen preset', async () => {
    const config = configCopy();
    await session({ fixturePath: fixture('two_accounts.json'), configPath: config, firstRun: true }, async (page) => {
      await until(page, () => !document.getElementById('onboard').hidden, null, 'first-run panel');
      await page.locator('.ob-acct').nth(2).click();  // Topstep 50K Combine
      await until(page, () => document.getElementById('onboard').hidden, null, 'closed');
      await until(page, () => lastData.needs_onboarding === false && lastData.rules.daily_loss_limit === 800, null, 'preset applied');
      assert.equal(await text(page, '#cap-val'), '5');
      // Not asked again after a reload.
      await page.reload();
      await until(page, () => typeof lastData !== 'undefined' && !!lastData, null, 'state after reload');
      assert.equal(await page.locator('#onboard').isVisible(), false);
    });
    assert.ok(existsSync(path.join(ROOT, 'onboarded')));
    assert.match(readFileSync(config, 'utf8'), /^ {2}daily_loss_limit: 800\n {2}max_trades_per_day: 5\n {2}max_consecutive_losses: 2\n {2}cooldown_minutes: 30\n {2}revenge_window_seconds: 180\n {2}max_contracts: 5$/m);
  });

  test('a voice chosen from this machine\'s list is kept', async () => {
    const config = configCopy();
    const opts = { fixturePath: fixture('empty.json'), configPath: config };
    let chosen;
    await session(opts, async (page) => {
      await openSettings(page);
      await until(page, () => document.querySelectorAll('#s_voice option').length > 1, null, 'the voice list');
      chosen = await page.locator('#s_voice option').nth(1).getAttribute('value');
      await page.selectOption('#s_voice', chosen);
      await until(page, async () => (await (await fetch('/api/voices')).json()).current !== '', null, 'voice taken');
    });
    const line = readFileSync(config, 'utf8').split('\n').find((l) => l.startsWith('  voice_name:'));
    assert.ok([`  voice_name: ${chosen}`, `  voice_name: "${chosen}"`].includes(line), line);
    await session(opts, async (page) => {
      await openSettings(page);
      await until(page, (v) => document.getElementById('s_voice').value === v, chosen, `${chosen} selected after a restart`);
    });
  });

  test('sign-out in replay says there is nothing to sign out of', async () => {
    await session({ fixturePath: fixture('empty.json') }, async (page) => {
      await openSettings(page);
      await page.click('#s_signout');
      await waitText(page, '#s_err', 'replay mode — nothing to sign out of');
      assert.equal(await page.locator('#settings').isVisible(), true);
      assert.equal(await page.locator('#connect').isVisible(), false);
    });
  });
  test('the weekly limit, profit target and per-trade cap save into their own lines and come back after a restart', async () => {
    const config = configCopy();
    const opts = { fixturePath: fixture('rule_change.json'), configPath: config };
    const fields = { weekly_loss_limit: ['0', '1500'], daily_profit_target: ['0', '600'],
      profit_giveback_pct: ['50', '40'], max_loss_per_trade: ['0', '250'] };
    await session(opts, async (page) => {
      await openSettings(page);
      for (const [f, [was, want]] of Object.entries(fields)) {
        assert.equal(await page.inputValue('#s_' + f), was, f);
        await page.fill('#s_' + f, want);
      }
      await page.click('#s_save');
      await waitText(page, '#s_err', 'Saved. Applied to your next fill.');
    });
    const before = readFileSync(SHIPPED, 'utf8').split('\n');
    const after_ = readFileSync(config, 'utf8').split('\n');
    assert.equal(after_.length, before.length, 'comments and layout kept');
    const changed = before.map((line, i) => [line, after_[i]]).filter(([a, b]) => a !== b);
    assert.deepEqual(changed, Object.entries(fields).map(([f, [was, want]]) => [`  ${f}: ${was}`, `  ${f}: ${want}`]));
    await session(opts, async (page) => {
      await openSettings(page);
      for (const [f, [, want]] of Object.entries(fields)) assert.equal(await page.inputValue('#s_' + f), want, f);
    });
  });
});
