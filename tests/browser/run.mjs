// Runs the dashboard page tests in Debian's Chromium.
//   node tests/browser/run.mjs <path to halvora>   the registered run: pages served by the real binary
//   node tests/browser/run.mjs --page-only         page work without the daemon (scripted feeds only)
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM_PATH } from './lib/chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const arg = process.argv[2];
if (!arg) {
  console.error('usage: node tests/browser/run.mjs <path to halvora> | --page-only');
  process.exit(2);
}
if (!existsSync(CHROMIUM_PATH)) {
  console.error(`no Chromium at ${CHROMIUM_PATH}: run scripts/bootstrap`);
  process.exit(1);
}
const env = { ...process.env };
const files = ['page_render', 'page_connect', 'page_settings', 'page_charts', 'page_open_risk', 'page_widget'].map((f) => path.join(here, f + '.test.mjs'));
if (arg !== '--page-only') {
  const binary = path.resolve(arg);
  if (!existsSync(binary)) {
    console.error(`no halvora binary at ${binary}`);
    process.exit(1);
  }
  env.HALVORA_BINARY = binary;
  // Screenshots of the registered run land beside the binary, in the build folder.
  env.HALVORA_ARTIFACTS ??= path.join(path.dirname(binary), 'browser-artifacts');
  files.push(path.join(here, 'dashboard_replay.test.mjs'), path.join(here, 'settings_replay.test.mjs'),
    path.join(here, 'open_risk_replay.test.mjs'));
}
mkdirSync(path.join(here, 'artifacts'), { recursive: true });
if (env.HALVORA_ARTIFACTS) mkdirSync(env.HALVORA_ARTIFACTS, { recursive: true });
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit', env });
process.exit(r.status ?? 1);
