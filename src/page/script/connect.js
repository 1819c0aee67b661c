// ---- Connect panel
const LOGIN_HOLD_MS = 4000;
const SNIPPET_LABEL_MS = 4500;
const SILENT_POLL_MS = 1500;

// Runs on the broker's own web page (bookmarklet or console), never on this one: it picks up the
// session token the broker's app already sends and posts it to this dashboard. Block comments
// only, and a semicolon after every statement: the script is folded into one line.
function captureToken(origin) {
  var done = false;
  var post = window.fetch;
  function hand(tok) {
    /* Only a JWT-like value: the dashboard refuses anything else, and an unrelated bearer
       header must not use up the one hand-off before the real token comes by. */
    if (done || typeof tok !== 'string' || tok.indexOf('eyJ') !== 0) return;
    done = true;
    try { navigator.clipboard.writeText(tok).catch(function () {}); } catch (e) {}
    post.call(window, origin + '/api/token', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token: tok, source: 'bookmarklet' }),
    }).then(function (r) { return r.json(); }).then(function (j) {
      alert(j && j.ok ? 'Halvora connected. (Token copied to your clipboard as a backup.)'
        : 'Halvora: ' + ((j && j.error) || 'error'));
    }, function () {
      alert('Got your token and copied it to the clipboard. Halvora was not reachable at ' + origin +
        ' - is it running? Paste the token into its Connect box.');
    });
  }
  function bearer(v) { if (typeof v === 'string' && v.indexOf('Bearer ') === 0) hand(v.slice(7)); }
  try {
    window.fetch = function (input, init) {
      try {
        var h = init && init.headers;
        if (h && typeof h.get === 'function') bearer(h.get('Authorization'));
        else if (Array.isArray(h)) h.forEach(function (p) { if (p && String(p[0]).toLowerCase() === 'authorization') bearer(p[1]); });
        else if (h) bearer(h.Authorization || h.authorization);
      } catch (e) {}
      return post.apply(window, arguments);
    };
  } catch (e) {}
  try {
    var setHeader = XMLHttpRequest.prototype.setRequestHeader;
    XMLHttpRequest.prototype.setRequestHeader = function (name, value) {
      try { if (String(name).toLowerCase() === 'authorization') bearer(value); } catch (e) {}
      return setHeader.apply(this, arguments);
    };
  } catch (e) {}
  try {
    for (var i = 0; i < localStorage.length; i++) {
      var v = localStorage.getItem(localStorage.key(i));
      if (typeof v === 'string' && v.indexOf('eyJ') === 0 && v.length > 200) { hand(v); break; }
    }
  } catch (e) {}
  setTimeout(function () {
    if (!done) alert('Halvora is listening on the Tradovate tab. Click a symbol (or wait a few seconds) and it will grab your session token.');
  }, 5000);
}
const captureScript = ('(' + captureToken.toString() + ')(' + JSON.stringify(location.origin) + ');')
  .replace(/\s*\n\s*/g, ' ');

function connectError(text, ok) {
  const e = $('c_err');
  e.textContent = text;
  e.classList.toggle('ok', !!ok);
}

function openLogin() {
  const btn = $('c_login');
  btn.disabled = true;
  btn.textContent = 'Opening Tradovate login…';
  const restore = () => { btn.disabled = false; btn.textContent = 'Log in with Tradovate'; };
  const b = bridge();
  let r;
  try {
    if (!b || typeof b.open_tradovate_login !== 'function') throw new Error('no bridge');
    r = b.open_tradovate_login();
  } catch (e) {
    restore();
    return;
  }
  Promise.resolve(r).then(() => setTimeout(restore, LOGIN_HOLD_MS), restore);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) { /* no clipboard permission: the old way */ }
  const ta = el('textarea', { value: text });
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.append(ta);
  ta.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
  ta.remove();
  return ok;
}

let snippetTimer = 0;
async function copySnippet() {
  if (!(await copyText(captureScript))) return;
  const btn = $('c_snippet');
  btn.textContent = 'Copied — paste in the Tradovate console (' + TEXT.consoleKeys + '), press Enter';
  clearTimeout(snippetTimer);
  snippetTimer = setTimeout(() => { btn.textContent = "Can't drag it? Copy a one-line console snippet instead"; }, SNIPPET_LABEL_MS);
}

async function sendPastedToken() {
  connectError('');
  const box = $('c_token');
  const token = box.value.trim();
  try {
    const r = await postJson('/api/token', { token });
    const j = await r.json();
    if (r.ok) {
      box.value = '';
      connectError('Token accepted — connecting…', true);
    } else {
      connectError((j && typeof j.error === 'string' && j.error) || 'failed');
    }
  } catch (e) {
    connectError('Could not reach Halvora.');
  }
}

// Silent re-capture: inside the widget, once per token expiry, the login window tries the broker's
// still-live web session without showing itself.
let silentPoller = 0;
function startSilentPoller() {
  if (silentPoller) return;
  silentPoller = setInterval(silentCheck, SILENT_POLL_MS);
  silentCheck();
}
function silentCheck() {
  const d = lastData;
  const state = d && d.conn && d.conn.state;
  if (silentTried || signedOut || !bridge()) return;
  if (state !== 'rejected' && state !== 'waiting_token') return;
  silentTried = true;
  callBridge('silent_reconnect');
  renderConnect(d, d.mode !== 'replay', state);
}

// ---- First-run panel
let onboardBuilt = false;
// Set once the trader has chosen or skipped. The server may keep asking (its flag could not be
// written: read-only or full data folder); the choice still stands for the life of this page.
let onboardedThisRun = false;
function buildOnboard() {
  const list = $('ob_list');
  const firms = Array.isArray(PRESETS.firms) ? PRESETS.firms : [];
  firms.forEach((f, i) => {
    list.append(el('div', { class: 'ob-firm' }, String(f.firm).toUpperCase()));
    (Array.isArray(f.accounts) ? f.accounts : []).forEach((a, j) => {
      const btn = el('button', { type: 'button', class: 'ob-acct' },
        el('div', { class: 'l1' }, String(a.label)),
        el('div', { class: 'l2' }, 'your limit ', el('span', { class: 'c-green' }, '$' + plain(a.daily_loss_limit)),
          ' · they fail you at $' + plain(a.firm_limit) + ' · ' + plain(a.max_contracts) + ' contracts'));
      btn.addEventListener('click', () => finishOnboard({ firm: i, account: j }));
      list.append(btn);
    });
  });
}
function finishOnboard(body) {
  // Closes whatever the outcome, and stays closed for this run.
  onboardedThisRun = true;
  postJson('/api/onboard', body).catch(() => {}).then(() => { $('onboard').hidden = true; });
}
window.showOnboard = () => {
  if (!onboardBuilt) {
    onboardBuilt = true;
    buildOnboard();
  }
  $('onboard').hidden = false;
};
