// Debian's Chromium driven by playwright-core: one fresh profile per launch.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.HALVORA_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/** A browser with its own throw-away profile; close() ends it and deletes the profile. */
export async function openBrowser({ locale = 'en-US', timezoneId = 'America/New_York', width = 440, height = 900 } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'halvora-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH, headless: true, args: ARGS, locale, timezoneId,
    viewport: { width, height },
  });
  return {
    context,
    async page() { return context.pages()[0] || context.newPage(); },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Polls fn in the page until it returns true; fails with what the page showed instead. */
export async function until(page, fn, arg, what = 'condition', timeout = 10000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch (e) {
    throw new Error(`page never reached: ${what}\n${await page.locator('body').innerText().catch(() => '?')}`);
  }
}
