// Size of the dashboard state message at the end of a replayed day, and what the two charts add to it.
//   node bench/state_size.mjs <path to halvora> [fixture, default resources/demo_day.json]
import path from 'node:path';
import { closeChromium, openBrowser, until } from '../tests/browser/lib/chromium.mjs';
import { ROOT, startHalvora } from '../tests/browser/lib/halvora.mjs';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node bench/state_size.mjs <path to halvora> [fixture]');
  process.exit(2);
}
const fixturePath = path.resolve(process.argv[3] || path.join(ROOT, 'resources/demo_day.json'));
const h = await startHalvora(path.resolve(binary), { fixturePath });
try {
  await h.replayDone(60000);
  const b = await openBrowser();
  const page = await b.page();
  let last = '';
  page.on('websocket', (ws) => ws.on('framereceived', (f) => { if (typeof f.payload === 'string') last = f.payload; }));
  await page.goto(h.url);
  await until(page, () => typeof lastData !== 'undefined' && !!lastData, null, 'first state');
  await new Promise((r) => setTimeout(r, 1500));
  const msg = JSON.parse(last);
  const bytes = Buffer.byteLength(last);
  // The same message without what the curve, the last days and the weekly figures added.
  const trimmed = structuredClone(msg);
  delete trimmed.curve;
  delete trimmed.discipline.days;
  delete trimmed.discipline.today;
  delete trimmed.agg.week;
  if (trimmed.breach) delete trimmed.breach.kind;
  const later = ['weekly_loss_limit', 'daily_profit_target', 'profit_giveback_pct', 'max_loss_per_trade'];
  const strip = (o) => { if (o) for (const k of later) delete o[k]; };
  strip(trimmed.rules);
  strip(trimmed.agg.limits);
  for (const a of Object.values(trimmed.rules.accounts || {})) strip(a.effective);
  for (const a of trimmed.accounts) { strip(a.limits); delete a.week_pnl; delete a.week_pct; }
  const without = Buffer.byteLength(JSON.stringify(trimmed));
  const asIs = Buffer.byteLength(JSON.stringify(msg));
  console.log(JSON.stringify({
    fixture: path.basename(fixturePath), message_bytes: bytes, without_new_members_bytes: without + (bytes - asIs),
    curve_points: msg.curve.points.length, curve_bytes: Buffer.byteLength(JSON.stringify(msg.curve)),
    days: msg.discipline.days.length, days_bytes: Buffer.byteLength(JSON.stringify(msg.discipline.days)),
  }));
  await b.close();
} finally {
  await closeChromium();
  await h.stop();
}
