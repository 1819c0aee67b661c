// ---- Settings panel
const RULE_FIELDS = ['daily_loss_limit', 'max_trades_per_day', 'max_consecutive_losses', 'cooldown_minutes',
  'revenge_window_seconds', 'max_contracts', 'weekly_loss_limit', 'daily_profit_target', 'profit_giveback_pct',
  'max_loss_per_trade'];
const DAY_NAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const TONES = ['firm', 'blunt', 'brutal'];
const SAVED_CLOSE_MS = 900;
const RESET_REPAINT_MS = 400;
let structurePainted = false;
let voicesLoaded = false;
let savedCloseTimer = 0;

const rulesOf = () => (lastData && lastData.rules && typeof lastData.rules === 'object' ? lastData.rules : {});
const coachOf = () => (lastData && lastData.coach && typeof lastData.coach === 'object' ? lastData.coach : {});
function ruleAccounts() {
  const a = rulesOf().accounts;
  return a && typeof a === 'object' && !Array.isArray(a) ? a : {};
}
function settingsError(text, ok) {
  const e = $('s_err');
  e.textContent = text;
  e.classList.toggle('ok', !!ok);
}

// The panel's top is the rail's bottom edge, not its height: in the full layout the rail sits
// below the column's margin, and the panel must leave it (and its gear) uncovered.
function measureRail() {
  const bottom = Math.max(0, $('dragbar').getBoundingClientRect().bottom);
  document.documentElement.style.setProperty('--settings-top', bottom + 'px');
}
function openSettings() {
  clearTimeout(savedCloseTimer);
  measureRail();
  fillRules(rulesOf());
  fillOpenRisk();
  $('s_preset').value = '';
  $('s_preset_note').textContent = '';
  paintScope();
  setPressed($('s_autostart'), !!lastData && lastData.autostart === true);
  if (!structurePainted && lastData) paintStructure();
  paintCoach();
  for (const id of COACH_RESULTS) coachResult(id, '');
  settingsError('');
  $('settings').hidden = false;
  $('gear').classList.add('on');
}
function closeSettings() {
  $('settings').hidden = true;
  $('gear').classList.remove('on');
}
const remeasure = () => { if (!$('settings').hidden) measureRail(); };
window.addEventListener('resize', remeasure);
window.addEventListener('scroll', remeasure);

function fillRules(values) {
  for (const f of RULE_FIELDS) $('s_' + f).value = isNum(values[f]) ? String(values[f]) : '';
}
function fillOpenRisk() {
  const v = lastData && lastData.open_risk_seconds;
  $('s_open_risk_seconds').value = isNum(v) ? String(v) : '';
  openRiskResult('');
}
function openRiskResult(text, tone) {
  const e = $('s_open_risk_result');
  e.textContent = text;
  setTone(e, tone || null);
}
// Sent as soon as the field changes (Enter or leaving it): it is one setting of its own, global
// whatever the scope above says.
async function saveOpenRisk() {
  const raw = $('s_open_risk_seconds').value.trim();
  const n = raw === '' ? NaN : Number(raw);
  if (!isFinite(n)) {
    openRiskResult('Needs a number of seconds (0 = off).', 'c-red');
    return;
  }
  openRiskResult('Saving…');
  try {
    const r = await postJson('/api/open-risk', { open_risk_seconds: n });
    const j = await replyJson(r);
    if (r.ok) {
      if (lastData && isNum(j.open_risk_seconds)) lastData.open_risk_seconds = j.open_risk_seconds;
      const what = j.open_risk_seconds === 0 ? 'Off. ' : 'Every ' + j.open_risk_seconds + ' s. ';
      openRiskResult(what + (j.saved === true ? 'Saved — applied now.' : 'Applied (couldn\u2019t write the file).'), 'c-green');
    } else {
      openRiskResult(errorText(j, 'Could not save.'), 'c-red');
    }
  } catch (e) {
    openRiskResult('Network error.', 'c-red');
  }
}

function buildPresetPicker() {
  const sel = $('s_preset');
  (Array.isArray(PRESETS.firms) ? PRESETS.firms : []).forEach((f, i) => {
    (Array.isArray(f.accounts) ? f.accounts : []).forEach((a, j) => {
      sel.append(el('option', { value: i + ':' + j }, f.firm + ' — ' + a.label));
    });
  });
}
// Fills the fields from a preset; nothing is sent until "Save rules".
function choosePreset() {
  const note = $('s_preset_note');
  note.textContent = '';
  const [i, j] = $('s_preset').value.split(':').map(Number);
  const firm = (PRESETS.firms || [])[i];
  const a = firm && Array.isArray(firm.accounts) ? firm.accounts[j] : undefined;
  if (!a) return;
  $('s_daily_loss_limit').value = plain(a.daily_loss_limit);
  $('s_max_contracts').value = plain(a.max_contracts);
  for (const [k, v] of Object.entries(PRESETS.guard || {})) if (RULE_FIELDS.includes(k)) $('s_' + k).value = String(v);
  note.append(el('b', {}, 'Your line: $' + plain(a.daily_loss_limit)), ' · ' + firm.firm + ' fails you at $' +
    plain(a.firm_limit) + '. That $' + plain(a.firm_limit - a.daily_loss_limit) +
    ' gap is the account you keep — you stop while stopping is still free. Plus ' + plain(a.max_contracts) +
    ' contracts and our discipline defaults. Tune, then save.');
}

// Scope: the global rules or one account's own. Keeps the choice while that account is listed.
function paintScope() {
  const accounts = ruleAccounts();
  const names = Object.keys(accounts);
  const sel = $('s_scope');
  const prev = sel.value;
  $('s_scope_block').hidden = names.length === 0;
  sel.replaceChildren(el('option', { value: '' }, 'All accounts (global)'),
    ...names.map((n) => el('option', { value: n }, n + (accounts[n] && accounts[n].overridden === true ? ' · custom' : ''))));
  sel.value = names.includes(prev) ? prev : '';
  applyScope();
}
function scopedAccount() {
  return $('s_scope_block').hidden ? '' : $('s_scope').value;
}
function applyScope() {
  const name = scopedAccount();
  const note = $('s_scope_note');
  note.replaceChildren();
  if (!name) {
    fillRules(rulesOf());
    return;
  }
  const entry = hasOwn(ruleAccounts(), name) ? ruleAccounts()[name] : {};
  fillRules(entry.effective && typeof entry.effective === 'object' ? entry.effective : {});
  if (entry.overridden === true) {
    const reset = el('button', { type: 'button', class: 'linkish' }, 'Reset to global');
    reset.addEventListener('click', () => {
      postJson('/api/rules', { account: name, reset_override: true }).catch(() => {});
      setTimeout(paintScope, RESET_REPAINT_MS);
    });
    note.append('Custom limits for this account. ', reset);
  } else {
    note.textContent = 'Saving here sets limits for THIS account only.';
  }
}

async function saveRules() {
  settingsError('');
  const body = {};
  for (const f of RULE_FIELDS) {
    const raw = $('s_' + f).value.trim();
    const n = raw === '' ? NaN : Number(raw);
    if (!isFinite(n)) {
      settingsError('Every field needs a number.');
      return;
    }
    body[f] = n;
  }
  const account = scopedAccount();
  if (account) body.account = account;
  const btn = $('s_save');
  btn.disabled = true;
  btn.textContent = 'Saving…';
  try {
    const r = await postJson('/api/rules', body);
    const j = await replyJson(r);
    if (r.ok) {
      settingsError((account ? 'Saved for ' + account + '. ' : 'Saved. ') +
        (j.saved === true ? 'Applied to your next fill.' : '(couldn\u2019t write the file)'), true);
      savedCloseTimer = setTimeout(closeSettings, SAVED_CLOSE_MS);
    } else {
      settingsError(errorText(j, 'Could not save.'));
    }
  } catch (e) {
    settingsError('Network error.');
  }
  btn.disabled = false;
  btn.textContent = 'Save rules';
}

// ---- Coach block: tone, speaker and voice, edge and transparency.
function paintCoach() {
  const c = coachOf();
  const tone = TONES.includes(c.tone) ? c.tone : 'blunt';
  for (const b of $('s_tone').querySelectorAll('button')) b.classList.toggle('on', b.dataset.tone === tone);
  const speak = c.speak === true;
  setPressed($('s_speak'), speak);
  showVoiceRow(speak);
  const opacity = isNum(c.opacity) ? c.opacity : 100;
  applyEdge(c.edge || 'soft', opacity);
  $('s_opacity').value = String(opacity);
  setText('s_opacity_val', opacity + '%');
}
// A coach change shows at once; the server's answer decides. A refusal (or no answer) puts the
// controls back to what the server holds and says why on the block's own line.
const COACH_RESULTS = ['s_tone_result', 's_speak_result', 's_opacity_result'];
function coachResult(id, text) {
  const e = $(id);
  e.textContent = text;
  setTone(e, text ? 'c-red' : null);
}
async function sendCoach(body, resultId) {
  coachResult(resultId, '');
  let problem;
  try {
    const r = await postJson('/api/coach', body);
    const j = await replyJson(r);
    if (r.ok) {
      if (j.coach && typeof j.coach === 'object') {
        if (lastData) lastData.coach = j.coach;
        paintCoach();
      }
      return;
    }
    problem = errorText(j, 'Could not save.');
  } catch (e) {
    problem = 'Network error.';
  }
  paintCoach();
  if (hasOwn(body, 'opacity')) {
    const c = coachOf();
    callBridge('set_opacity', isNum(c.opacity) ? c.opacity : 100);
  }
  coachResult(resultId, problem);
}
function showVoiceRow(on) {
  $('s_voice_row').hidden = !on;
  if (on && !voicesLoaded) loadVoices();
}
async function loadVoices() {
  voicesLoaded = true;  // once per page load: the daemon keeps its list for the process anyway
  const hint = $('s_voice_hint');
  try {
    const r = await fetch('/api/voices');
    if (!r.ok) throw new Error('status ' + r.status);
    const j = await r.json();
    const voices = (Array.isArray(j.voices) ? j.voices : []).filter((v) => v && typeof v.name === 'string');
    const sel = $('s_voice');
    sel.replaceChildren(...voices.map((v) =>
      el('option', { value: v.name }, v.name + '  (' + String(v.locale || '').replace('_', '-') + ')')));
    if (voices.some((v) => v.name === j.current)) sel.value = j.current;
    hint.textContent = j.has_premium === true ? TEXT.premiumTip : TEXT.basicVoices;
  } catch (e) {
    hint.textContent = 'Could not read the installed voices.';
  }
}
async function hearVoice() {
  const btn = $('s_hear');
  btn.disabled = true;
  btn.textContent = 'Speaking…';
  try { await postJson('/api/voice-test', { voice: $('s_voice').value }); } catch (e) { /* nothing to show */ }
  btn.disabled = false;
  btn.textContent = 'Hear it';
}

async function toggleAutostart() {
  const btn = $('s_autostart');
  const want = !pressed(btn);
  setPressed(btn, want);  // at once; the reply then says what really happened
  try {
    const j = await replyJson(await postJson('/api/autostart', { enabled: want }));
    if (typeof j.enabled === 'boolean') setPressed(btn, j.enabled);
  } catch (e) { /* the optimistic state stays */ }
}

async function sendTestAlert() {
  const btn = $('s_test');
  btn.disabled = true;
  setText('s_test_result', 'sending…');
  try {
    const r = await postEmpty('/api/test-alert');
    if (!r.ok) throw new Error('status ' + r.status);
    const j = await r.json();
    if (j.held === true) {
      setText('s_test_result', 'held back by the pause — resume call-outs, then test again');
    } else {
      const fired = ['on screen ✓', j.spoken === true ? 'spoken ✓' : 'speaker OFF'];
      if (j.pushed === true) fired.push('phone ✓');
      setText('s_test_result', fired.join(' · '));
    }
  } catch (e) {
    setText('s_test_result', 'failed — is the app still running?');
  }
  btn.disabled = false;
}

async function toggleSnooze() {
  const snoozing = !!lastData && Number(lastData.snooze_left_s) > 0;
  try {
    const r = await postJson('/api/snooze', snoozing ? { cancel: true } : { minutes: 15 });
    if (!r.ok) throw new Error('status ' + r.status);
    setText('s_session_result', snoozing ? 'Call-outs live again.'
      : 'Paused 15 min. Critical alerts (limit hit, not watching) still fire.');
  } catch (e) {
    setText('s_session_result', 'Failed — is the app running?');
  }
}

async function resetToday() {
  if (!confirm("Reset trade count, loss streak, cooldowns and flags for today?\nYour P&L stays exactly what the broker says it is.")) return;
  try {
    const r = await postEmpty('/api/reset-today');
    if (!r.ok) throw new Error('status ' + r.status);
    setText('s_session_result', 'Counters reset. The P&L is still real.');
  } catch (e) {
    setText('s_session_result', 'Failed — is the app running?');
  }
}

async function exportDiagnostics() {
  try {
    const j = await replyJson(await postEmpty('/api/diagnostics'));
    setText('s_session_result', j.ok === true ? TEXT.revealed : errorText(j, 'failed'));
  } catch (e) {
    setText('s_session_result', 'Failed — is the app running?');
  }
}

async function signOut() {
  if (!confirm('Sign out of Tradovate?\n\nThis clears your saved login so you can sign in with a different account. ' +
    'Your rules and history are kept.')) return;
  const link = $('s_signout');
  link.disabled = true;
  link.textContent = 'Signing out…';
  try {
    const r = await postEmpty('/api/logout');
    const j = await replyJson(r);
    if (r.ok) {
      // No silent sign-in straight back, and no "refreshing" wording, until the next connection.
      silentTried = true;
      signedOut = true;
      closeSettings();
    } else {
      settingsError(errorText(j, 'Could not sign out.'));
    }
  } catch (e) {
    settingsError('Network error.');
  }
  link.disabled = false;
  link.textContent = 'Sign out / switch account';
}

// ---- Session windows, instruments and account-risk rows
const str = (v) => (v === null || v === undefined ? '' : String(v));
const numText = (v) => (isNum(v) ? String(v) : '');
function removable(row, title) {
  const x = el('button', { type: 'button', class: 'x', title, 'aria-label': title }, '×');
  x.addEventListener('click', () => row.remove());
  return x;
}
function windowRow(w) {
  const on = new Set(Array.isArray(w.days) ? w.days : []);
  const row = el('div', { class: 'set-frame win-row' });
  const days = el('div', { class: 'days set-grow' }, ...DAY_NAMES.map((d) => {
    const b = el('button', { type: 'button', class: on.has(d) ? 'on' : '' }, d);
    b.dataset.day = d;
    b.addEventListener('click', () => b.classList.toggle('on'));
    return b;
  }));
  row.append(
    el('div', { class: 'line' },
      el('input', { type: 'text', class: 'set-grow w-name', placeholder: 'name (e.g. NY open)', value: str(w.name) }),
      removable(row, 'Remove window')),
    el('div', { class: 'line' }, days),
    el('div', { class: 'line' },
      el('input', { type: 'time', class: 'set-grow w-start', value: str(w.start) }), '–',
      el('input', { type: 'time', class: 'set-grow w-end', value: str(w.end) })),
    el('div', { class: 'line' }, el('input', { type: 'text', class: 'set-grow w-tz', value: str(w.timezone),
      placeholder: 'timezone — blank = your clock (e.g. America/New_York pins it to the exchange)' })));
  return row;
}
function instrumentRow(sym, mult) {
  const row = el('div', { class: 'line inst-row', style: 'margin-top:6px' });
  row.append(
    el('input', { type: 'text', class: 'set-grow i-sym', placeholder: 'MNQ', value: str(sym), style: 'text-transform:uppercase' }),
    el('input', { type: 'number', class: 'set-grow i-mult', placeholder: '$/point', step: 'any', min: '0', value: numText(mult) }),
    removable(row, 'Remove instrument'));
  return row;
}
function riskRow(a) {
  const row = el('div', { class: 'set-frame risk-row' });
  const num = (cls, placeholder, v) => el('input', { type: 'number', class: 'third ' + cls, placeholder, min: '0', step: 'any', value: numText(v) });
  row.append(
    el('div', { class: 'line' },
      el('input', { type: 'text', class: 'set-grow r-match', placeholder: 'name contains… (e.g. 50K)', value: str(a.match) }),
      removable(row, 'Remove')),
    el('div', { class: 'line' }, num('r-start', 'start $', a.start_balance), num('r-dd', 'drawdown $', a.max_drawdown),
      num('r-target', 'payout target $', a.profit_target)),
    el('label', { class: 'line tick' }, el('input', { type: 'checkbox', class: 'r-trailing', checked: a.trailing !== false }),
      'trailing drawdown (follows the high-water mark)'));
  return row;
}
function paintStructure() {
  const st = (lastData && lastData.structure) || {};
  const windows = Array.isArray(st.session_windows) ? st.session_windows : [];
  const inst = st.instruments && typeof st.instruments === 'object' ? st.instruments : {};
  const rows = Array.isArray(st.accounts) ? st.accounts : [];
  $('s_windows').replaceChildren(...windows.map((w) => windowRow(w || {})));
  $('s_instruments').replaceChildren(...Object.entries(inst).map(([sym, m]) => instrumentRow(sym, m)));
  $('s_risk').replaceChildren(...rows.map((a) => riskRow(a || {})));
  structurePainted = true;
}

const numberIn = (input) => (input.value.trim() === '' ? NaN : Number(input.value));
// Reads the rows in page order. The message kept is that of the last kind with a bad row.
function collectStructure() {
  let problem = '';
  const session_windows = [];
  for (const row of $('s_windows').children) {
    const days = [...row.querySelectorAll('.days button.on')].map((b) => b.dataset.day);
    const start = row.querySelector('.w-start').value;
    const end = row.querySelector('.w-end').value;
    if (!days.length || !start || !end) problem = 'every window needs days and both times';
    session_windows.push({ name: row.querySelector('.w-name').value, days, start, end,
      timezone: row.querySelector('.w-tz').value.trim() });
  }
  // No prototype: a symbol is the trader's text, "__proto__" included.
  const instruments = Object.create(null);
  for (const row of $('s_instruments').children) {
    const sym = row.querySelector('.i-sym').value.trim().toUpperCase();
    const mult = numberIn(row.querySelector('.i-mult'));
    if (!sym || !(mult > 0)) {
      problem = 'every instrument needs a symbol and a positive $/point';
      continue;
    }
    instruments[sym] = mult;
  }
  const accounts = [];
  for (const row of $('s_risk').children) {
    const match = row.querySelector('.r-match').value.trim();
    const start_balance = numberIn(row.querySelector('.r-start'));
    const max_drawdown = numberIn(row.querySelector('.r-dd'));
    const target = numberIn(row.querySelector('.r-target'));
    if (!match || !(start_balance > 0) || !(max_drawdown > 0)) {
      problem = 'every account row needs a match, start balance and drawdown';
    }
    accounts.push({ match, start_balance, max_drawdown, trailing: row.querySelector('.r-trailing').checked,
      profit_target: isFinite(target) ? target : 0 });
  }
  return { problem, body: { session_windows, instruments, accounts } };
}
async function saveStructure() {
  const { problem, body } = collectStructure();
  if (problem) {
    setText('s_struct_result', problem);
    return;
  }
  const btn = $('s_struct_save');
  btn.disabled = true;
  try {
    const r = await postJson('/api/structure', body);
    const j = await replyJson(r);
    if (r.ok) {
      setText('s_struct_result', j.saved === true ? 'Saved — applied immediately.' : 'Applied (couldn\u2019t write the file).');
      structurePainted = false;  // rebuilt from the server's answer at the next opening
    } else {
      setText('s_struct_result', errorText(j, 'Could not save.'));
    }
  } catch (e) {
    setText('s_struct_result', 'Network error.');
  }
  btn.disabled = false;
}

function slideOpacity() {
  const v = Number($('s_opacity').value);
  setText('s_opacity_val', v + '%');
  applyEdge(coachOf().edge || 'soft', v);
  callBridge('set_opacity', v);
}
