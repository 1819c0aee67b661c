// Serves the page from the source tree with the presets filled in, for working on the page
// without the daemon (run.mjs --page-only). The state feed is scripted by the tests themselves.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { ROOT } from './halvora.mjs';

// The server's prop-firm table, as the daemon writes it into the page.
const firm = (name, rows) => ({
  firm: name,
  accounts: rows.map(([label, daily_loss_limit, firm_limit, max_contracts]) => ({ label, daily_loss_limit, firm_limit, max_contracts })),
});
export const PRESETS = {
  guard: { max_trades_per_day: 5, max_consecutive_losses: 2, cooldown_minutes: 30, revenge_window_seconds: 180 },
  firms: [
    firm('Elite Trader Funding', [['50K EOD', 900, 1100, 8], ['100K EOD', 1800, 2200, 12]]),
    firm('Topstep', [['50K Combine', 800, 1000, 5], ['100K Combine', 1600, 2000, 10], ['150K Combine', 2400, 3000, 15]]),
    firm('Apex Trader Funding', [['50K', 800, 1000, 6], ['100K', 1200, 1500, 10], ['150K', 1600, 2000, 12]]),
  ],
  headroom: 0.8,
};

/** The page as the build assembles it from src/page (page.list), read fresh for every request. */
export function assemblePage() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'halvora-page-'));
  const out = path.join(dir, 'dashboard.html');
  try {
    const r = spawnSync('cmake', [`-DPAGE_LIST=${path.join(ROOT, 'src/page/page.list')}`, `-DHTML=${out}`,
      '-P', path.join(ROOT, 'cmake/EmbedPage.cmake')], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`assembling the page failed:\n${r.stderr}`);
    return readFileSync(out, 'utf8');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function startPageServer() {
  const html = () => assemblePage().split('__PRESETS__').join(JSON.stringify(PRESETS));
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && new URL(req.url, 'http://x').pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html());
    } else {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{}');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    stop: () => new Promise((r) => server.close(r)),
  })));
}
