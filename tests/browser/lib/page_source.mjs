// Where the scripted tests load the page from: the real binary when run.mjs was given one,
// else the page-only server.
import { fixture, startHalvora } from './halvora.mjs';
import { startPageServer } from './page_server.mjs';

export async function startPageSource() {
  const binary = process.env.HALVORA_BINARY;
  if (!binary) return startPageServer();
  const h = await startHalvora(binary, { fixturePath: fixture('empty.json') });
  return { url: h.url, stop: () => h.stop() };
}
