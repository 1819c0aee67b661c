// Starts the real halvora binary in replay mode with its dashboard on a free loopback port.
import { spawn } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const fixture = (name) => path.join(ROOT, 'tests/browser/fixtures', name);

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A source build keeps its data folder in the source tree, and the first-run panel shows while
// the folder has no "onboarded" flag. Tests choose whether it shows; the developer's own flag is
// put back when the test process ends.
const ONBOARDED = path.join(ROOT, 'onboarded');
const hadOnboarded = existsSync(ONBOARDED);
function setOnboarded(present) {
  if (present && !existsSync(ONBOARDED)) writeFileSync(ONBOARDED, '1');
  if (!present) rmSync(ONBOARDED, { force: true });
}
process.on('exit', () => setOnboarded(hadOnboarded));

/**
 * Runs `halvora --config <configPath> --replay <fixture> --mute --ui-port <port>`, with the shipped
 * resources/config.yaml unless told otherwise; `firstRun` leaves the first-run flag away.
 * Resolves once GET / answers; rejects with the program's output when it exits or never answers.
 */
export async function startHalvora(binary, { fixturePath, port, configPath, firstRun = false, startupMs = 20000 } = {}) {
  setOnboarded(!firstRun);
  port ??= await freePort();
  configPath ??= path.join(ROOT, 'resources/config.yaml');
  const args = ['--config', configPath, '--replay', fixturePath, '--mute', '--ui-port', String(port)];
  const child = spawn(binary, args, { cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (b) => { output += b; });
  child.stderr.on('data', (b) => { output += b; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let gone = null;
  exited.then((r) => { gone = r; });

  const url = `http://127.0.0.1:${port}/`;
  const deadline = Date.now() + startupMs;
  for (;;) {
    if (gone) throw new Error(`halvora exited (${JSON.stringify(gone)}) before serving the dashboard:\n${output}`);
    try {
      const res = await fetch(url);
      if (res.ok) break;
    } catch (e) { /* not listening yet */ }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`halvora never served ${url}:\n${output}`);
    }
    await sleep(100);
  }

  return {
    port,
    url,
    output: () => output,
    /** Waits for the replay's pass-complete line, so the state no longer moves. */
    async replayDone(timeoutMs = 20000) {
      const end = Date.now() + timeoutMs;
      while (!/replay complete/.test(output)) {
        if (gone) throw new Error(`halvora exited during the replay:\n${output}`);
        if (Date.now() > end) throw new Error(`replay never completed:\n${output}`);
        await sleep(50);
      }
    },
    async stop() {
      if (gone) return gone;
      child.kill('SIGINT');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      const r = await exited;
      clearTimeout(timer);
      return r;
    },
  };
}
