// ---- Formatting
function money(v) {
  const n = Number(v) || 0;
  const whole = Math.round(Math.abs(n));  // abs first, so halves round away from zero
  return (n < 0 ? '\u2212$' : '$') + String(whole).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}
function esc(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}
const pad2 = (n) => String(n).padStart(2, '0');
const roundHalfUp = (x) => Math.floor(Number(x) + 0.5);
const isNum = (x) => typeof x === 'number' && isFinite(x);
function mmss(sec) { return Math.floor(sec / 60) + ':' + pad2(Math.floor(sec % 60)); }
function signClass(v) { return v > 0 ? 'pos' : v < 0 ? 'neg' : ''; }
function agoStr(sec) {
  if (sec < 60) return sec + 's ago';
  if (sec < 3600) return roundHalfUp(sec / 60) + 'm ago';
  return roundHalfUp(sec / 3600) + 'h ago';
}

// ---- Clocks: the rules' zone, the viewer's own 12- or 24-hour habit.
const HOUR12 = (() => {
  try {
    const hc = new Intl.DateTimeFormat(undefined, { hour: 'numeric' }).resolvedOptions().hourCycle;
    return hc === 'h11' || hc === 'h12';
  } catch (e) {
    return false;
  }
})();
function viewerZone() {
  try { return Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch (e) { return ''; }
}
// Formatters are costly to build and every redraw formats a dozen times: one per locale and options.
// A zone the database cannot use throws here, as from the constructor, and is not kept.
const formatters = new Map();
function dateFormat(locale, opts) {
  const key = locale + ' ' + JSON.stringify(opts);
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, opts);
    formatters.set(key, f);
  }
  return f;
}
// Built from parts so the separators are colons whatever the locale's own punctuation.
function clockText(date, base, withSeconds) {
  const o = Object.assign({}, base, { hour: HOUR12 ? 'numeric' : '2-digit', minute: '2-digit' });
  if (withSeconds) o.second = '2-digit';
  if (HOUR12) o.hour12 = true; else o.hourCycle = 'h23';
  const parts = dateFormat(HOUR12 ? 'en-US' : 'en-GB', o).formatToParts(date);
  const get = (t) => (parts.find((p) => p.type === t) || {}).value || '';
  let s = get('hour') + ':' + get('minute') + (withSeconds ? ':' + get('second') : '');
  if (HOUR12) s += ' ' + get('dayPeriod').toUpperCase();
  return s;
}
function tzOpts(base) {
  if (!ruleTz) return base;
  try {
    dateFormat('en-US', { timeZone: ruleTz });
  } catch (e) {
    ruleTz = undefined;  // the zone database cannot use it: fall back to the viewer's zone
    return base;
  }
  return Object.assign({}, base, { timeZone: ruleTz });
}
function hhmm(iso, withSeconds = true) {
  const d = new Date(iso);
  if (isNaN(d.getTime())) return '—';
  return clockText(d, tzOpts({}), withSeconds);
}
function tzParts(zone, date) {
  const f = dateFormat('en-US', { timeZone: zone, hourCycle: 'h23', year: 'numeric', month: 'numeric',
    day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' });
  const o = {};
  for (const p of f.formatToParts(date)) if (p.type !== 'literal') o[p.type] = Number(p.value);
  return { year: o.year, month: o.month, day: o.day, hour: o.hour, minute: o.minute, second: o.second };
}
function nextRolloverLocal() {
  try {
    if (!ruleTz) throw new Error('no zone');
    const now = new Date();
    const p = tzParts(ruleTz, now);
    const asUtc = Date.UTC(p.year, p.month - 1, p.day, p.hour === 24 ? 0 : p.hour, p.minute, p.second);
    const offset = asUtc - Math.floor(now.getTime() / 1000) * 1000;
    const next = Date.UTC(p.year, p.month - 1, p.day + 1, 0, 0, 0) - offset;
    if (!isFinite(next)) throw new Error('bad date');
    return clockText(new Date(next), {}, false);
  } catch (e) {
    return 'midnight ' + ruleTz;
  }
}
function tzLabel() {
  try {
    const o = tzOpts({});
    if (!o.timeZone) return '';
    const label = (locale) => {
      const parts = dateFormat(locale, Object.assign({}, o, { timeZoneName: 'short' })).formatToParts(new Date());
      return (parts.find((p) => p.type === 'timeZoneName') || {}).value || '';
    };
    // American names for American zones, British ones (CEST, BST) for the rest, GMT+n otherwise.
    const us = label('en-US');
    if (!/^GMT[+\-\u2212]/.test(us)) return us;
    const gb = label('en-GB');
    return /^GMT[+\-\u2212]/.test(gb) ? us : gb;
  } catch (e) {
    return '';
  }
}

// ---- Colour thresholds
function riskColor(pct) {
  return pct >= 100 ? COLORS.red : pct >= 90 ? COLORS.serious : pct >= 70 ? COLORS.amber : COLORS.green;
}
function ddColor(pct) {
  return pct <= 15 ? COLORS.red : pct <= 35 ? COLORS.serious : pct <= 60 ? COLORS.amber : COLORS.green;
}

// ---- Small DOM helpers. The view is redrawn about once a second all day long; each helper writes
// only when the value differs, so a message that changes nothing changes no node and costs no
// style, layout or paint work.
const nodeOf = (x) => (typeof x === 'string' ? $(x) : x);
function setText(id, text) {
  const e = nodeOf(id);
  if (e && e.textContent !== text) e.textContent = text;
}
function setHidden(id, hidden) {
  const e = nodeOf(id);
  if (e && e.hidden !== !!hidden) e.hidden = !!hidden;
}
function setTitle(id, title) {
  const e = nodeOf(id);
  if (e && e.title !== title) e.title = title;
}
function setClass(id, cls, on) {
  const e = nodeOf(id);
  if (e && e.classList.contains(cls) !== !!on) e.classList.toggle(cls, !!on);
}
// Markup and inline styles are compared with what this page last wrote, not read back (the browser
// normalises both).
const written = new WeakMap();
function lastWritten(e) {
  let w = written.get(e);
  if (!w) written.set(e, (w = {}));
  return w;
}
function setHtml(id, html) {
  const e = nodeOf(id);
  const w = lastWritten(e);
  if (w.html !== html) {
    e.innerHTML = html;
    w.html = html;
  }
}
function setStyle(id, prop, value) {
  const e = nodeOf(id);
  const w = lastWritten(e);
  if (w[prop] !== value) {
    e.style.setProperty(prop, value);
    w[prop] = value;
  }
}
// Children built from parts; `key` names their content, so equal content is not rebuilt.
function setKids(id, key, build) {
  const e = nodeOf(id);
  const w = lastWritten(e);
  if (w.kids !== key) {
    e.replaceChildren(...build());
    w.kids = key;
  }
}
const TONE_CLASSES = ['pos', 'neg', 'c-green', 'c-amber', 'c-serious', 'c-red', 'c-mut', 'c-ink'];
function setTone(el, cls) {
  for (const t of TONE_CLASSES) if (t !== cls && el.classList.contains(t)) el.classList.remove(t);
  if (cls && !el.classList.contains(cls)) el.classList.add(cls);
}
function classFor(color) {
  return { [COLORS.red]: 'c-red', [COLORS.serious]: 'c-serious', [COLORS.amber]: 'c-amber', [COLORS.green]: 'c-green' }[color];
}

function postJson(path, body) {
  return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

// A POST without a body, for the endpoints that take none.
function postEmpty(path) { return fetch(path, { method: 'POST' }); }
// The reply as a JSON object; an empty one when it is not one.
async function replyJson(r) {
  try {
    const j = await r.json();
    return j && typeof j === 'object' && !Array.isArray(j) ? j : {};
  } catch (e) {
    return {};
  }
}
const errorText = (j, fallback) => (typeof j.error === 'string' && j.error ? j.error : fallback);
const hasOwn = (o, k) => !!o && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k);

// Builds an element. Strings among the children become text nodes: data never becomes markup.
function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'class') e.className = v;
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const k of kids) if (k !== null && k !== undefined) e.append(k);
  return e;
}
function setPressed(btn, on) { btn.setAttribute('aria-pressed', on ? 'true' : 'false'); }
function pressed(btn) { return btn.getAttribute('aria-pressed') === 'true'; }
// Preset figures are printed as plain whole numbers, no grouping ($1100).
const plain = (x) => String(Math.round(Number(x) || 0));

// Texts that name the desktop differ off macOS (the daemon runs on Linux too).
const IS_MAC = /mac/i.test((navigator.platform || '') + ' ' + (navigator.userAgent || ''));
const TEXT = IS_MAC ? {
  consoleKeys: '⌘⌥J',
  autostartSub: 'opens with your Mac, already watching',
  revealed: 'Diagnostics file revealed in Finder — attach it to your message.',
  premiumTip: 'Tip: Premium and Siri voices sound far more human than the defaults.',
  basicVoices: 'These are the basic voices. System Settings → Accessibility → Spoken Content → System Voice → ' +
    'Manage Voices — download a Siri or Premium voice, then restart Halvora.',
} : {
  consoleKeys: 'Ctrl+Shift+J',
  autostartSub: 'opens with this computer, already watching',
  revealed: 'Diagnostics file revealed in your file manager — attach it to your message.',
  premiumTip: 'Tip: the richer voices at the top of the list sound far more human than the defaults.',
  basicVoices: 'These are the espeak-ng voices of this computer. More voices come with your distribution\'s speech ' +
    'packages — install one, then restart Halvora.',
};
