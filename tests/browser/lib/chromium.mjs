// Debian's Chromium driven by playwright-core. One browser per test process, started with a
// fresh throw-away profile (playwright makes a new --user-data-dir for every launch and removes
// it on close); each page gets its own context, so locale, zone and storage never leak.
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.HALVORA_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

let browser;
async function shared() {
  browser ??= chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: ARGS });
  return browser;
}

/** Closes the shared browser; call once from the test file's root after(). */
export async function closeChromium() {
  if (browser) await (await browser).close();
  browser = undefined;
}

/** A fresh context with one page; close() ends the context. */
export async function openBrowser({ locale = 'en-US', timezoneId = 'America/New_York', width = 440, height = 900, userAgent } = {}) {
  const context = await (await shared()).newContext({ locale, timezoneId, viewport: { width, height }, ...(userAgent ? { userAgent } : {}) });
  const page = await context.newPage();
  return {
    context,
    async page() { return page; },
    close: () => context.close(),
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
