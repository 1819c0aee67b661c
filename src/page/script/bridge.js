// ---- Widget bridge. The widget host installs window.halvoraBridge (methods answer with
// promises) and then fires "halvora-bridge-ready" on window. In a browser tab it is absent.
function bridge() { return window.halvoraBridge || null; }
function callBridge(name, ...args) {
  const b = bridge();
  if (!b || typeof b[name] !== 'function') return undefined;
  try {
    const r = b[name](...args);
    if (r && typeof r.then === 'function') r.then(undefined, () => {});
    return r;
  } catch (e) {
    return undefined;
  }
}

// The saved edge, once per page load in the widget, so a restored transparency has its boundary
// from the start and not only once the settings panel has been opened.
let edgeApplied = false;
function applySavedEdge(d) {
  const c = d && d.coach;
  if (edgeApplied || !c || typeof c !== 'object' || !bridge()) return;
  edgeApplied = true;
  applyEdge(c.edge || 'soft', isNum(c.opacity) ? c.opacity : 100);
}

function applyEdge(mode, opacity) {
  let m = mode;
  if (m !== 'off') m = isNum(opacity) && opacity < 85 ? 'strong' : 'soft';
  document.body.classList.remove('edge-soft', 'edge-strong');
  if (m !== 'off') document.body.classList.add('edge-' + m);
}

function setCollapsed(flag) {
  hudCollapsed = !!flag;
  document.body.classList.toggle('collapsed', hudCollapsed);
  if (hudCollapsed) closeSettings();
  callBridge('set_collapsed', hudCollapsed);
  const chev = $('collapse');
  chev.title = hudCollapsed ? 'Expand' : 'Collapse to bar';
  chev.setAttribute('aria-label', chev.title);
  heartbeat();  // the clock's form and the cooldown follow at once
}

// ---- In-app decision: the widget window or a browser tab, taken once.
let inAppDecided = false;
function decideInApp(inApp) {
  if (inAppDecided) return;
  inAppDecided = true;
  if (inApp) {
    document.body.classList.add('in-app');
    if (/mac/i.test((navigator.platform || '') + ' ' + (navigator.userAgent || ''))) document.body.classList.add('mac-chrome');
  }
  $('connect-embedded').hidden = !inApp;
  $('connect-browser').hidden = inApp;
}
