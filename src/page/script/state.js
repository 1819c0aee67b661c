'use strict';
// The server writes the prop-firm presets over the marker when it serves the page; a copy
// opened without it (a file on disk) still runs, with no presets.
const PRESETS = (() => { try { return __PRESETS__; } catch (e) { return { guard: {}, firms: [] }; } })();

// ---- Page state: lives as long as the document; everything else is redrawn per message.
let selected = 'all';
let lastData;
let prevPnl = {};
let silentTried = false;
let breachAckTrades;
let breachShown = false;
let ruleTz;
let tzSuffix = '';
let hudCollapsed = false;
let opacityApplied = false;
let cooldownDeadline = 0;
let signedOut = false;  // set by a sign-out, cleared by the next connection
let viewStale = false;  // messages arrived while the page was hidden and are not drawn yet

const COLORS = { red: '#ef4444', serious: '#f97316', amber: '#f59e0b', green: '#10b981' };
const RECONNECT_MS = 1000;
const IN_APP_FALLBACK_MS = 700;
const $ = (id) => document.getElementById(id);

// ---- Live feed: one state message per frame; retry every second, forever.
function connect() {
  let ws;
  let retried = false;
  const retry = () => {
    if (retried) return;
    retried = true;
    $('conn-dot').classList.remove('on');
    setTimeout(connect, RECONNECT_MS);
  };
  try {
    ws = new WebSocket('ws://' + location.host + '/ws');
  } catch (e) {
    retry();
    return;
  }
  ws.onopen = () => $('conn-dot').classList.add('on');
  ws.onmessage = (ev) => {
    if (typeof ev.data !== 'string') return;
    let d;
    try { d = JSON.parse(ev.data); } catch (e) { return; }  // a bad frame leaves the view as it was
    if (!d || typeof d !== 'object' || Array.isArray(d)) return;
    render(d);
  };
  ws.onclose = retry;
  ws.onerror = retry;
}
