// Answers the page's /api calls inside the browser and records them, so a test can script the
// server's replies (refusals, failures, slow answers) without a daemon behind the page.
/**
 * replies: path -> reply, or (body, call) -> reply. A reply is { status = 200, json = {"ok": true} },
 * { abort: true } for a request that fails, { raw: 'text' } for an undecodable body, or
 * { hold: true } to leave the request open until release(path) is called.
 */
export async function stubApi(page, replies = {}) {
  const calls = [];
  const held = new Map();
  await page.route(/\/api\//, async (route) => {
    const req = route.request();
    const path = new URL(req.url()).pathname;
    const text = req.postData();
    let body;
    try { body = text ? JSON.parse(text) : undefined; } catch (e) { body = text; }
    const call = { method: req.method(), path, body, contentType: req.headers()['content-type'] };
    calls.push(call);
    const r = replies[path];
    const reply = (typeof r === 'function' ? r(body, call) : r) || {};
    const answer = async () => {
      if (reply.abort) return route.abort();
      return route.fulfill({
        status: reply.status || 200, contentType: 'application/json',
        body: reply.raw !== undefined ? reply.raw : JSON.stringify(reply.json || { ok: true }),
      });
    };
    if (reply.hold) held.set(path, answer);
    else await answer();
  });
  return {
    calls,
    set(path, reply) { replies[path] = reply; },
    to: (path) => calls.filter((c) => c.path === path),
    async release(path) {
      const answer = held.get(path);
      held.delete(path);
      if (answer) await answer();
    },
    /** Waits until `path` has been called n times in all. */
    async called(path, n = 1) {
      const end = Date.now() + 10000;
      while (calls.filter((c) => c.path === path).length < n) {
        if (Date.now() > end) throw new Error(`${path} was called ${calls.filter((c) => c.path === path).length} times, not ${n}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    clear() { calls.length = 0; },
  };
}
