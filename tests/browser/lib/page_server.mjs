// Serves the page from the source tree with the presets filled in, for working on the page
// without the daemon (run.mjs --page-only). The state feed is scripted by the tests themselves.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { ROOT } from './halvora.mjs';

const PRESETS = { guard: { max_trades_per_day: 6 }, firms: [] };

export function startPageServer() {
  const html = () => readFileSync(path.join(ROOT, 'src/page/index.html'), 'utf8')
    .split('__PRESETS__').join(JSON.stringify(PRESETS));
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
