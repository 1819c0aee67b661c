// ---- Wiring
$('chips').addEventListener('click', (ev) => {
  const chip = ev.target.closest('button[data-id]');
  if (!chip || !lastData) return;
  selected = chip.dataset.id;
  render(lastData);
});
$('snooze-chip').addEventListener('click', () => { postJson('/api/snooze', { cancel: true }).catch(() => {}); });
$('collapse').addEventListener('click', () => setCollapsed(!hudCollapsed));
$('hide-widget').addEventListener('click', () => callBridge('hide_widget'));
$('gear').addEventListener('click', () => ($('settings').hidden ? openSettings() : closeSettings()));
$('s_back').addEventListener('click', closeSettings);
$('s_close').addEventListener('click', closeSettings);
$('s_preset').addEventListener('change', choosePreset);
$('s_scope').addEventListener('change', applyScope);
$('s_save').addEventListener('click', saveRules);
$('s_open_risk_seconds').addEventListener('change', saveOpenRisk);
$('s_tone').addEventListener('click', (ev) => {
  const b = ev.target.closest('button[data-tone]');
  if (!b) return;
  for (const x of $('s_tone').querySelectorAll('button')) x.classList.toggle('on', x === b);
  sendCoach({ tone: b.dataset.tone }, 's_tone_result');
});
$('s_speak').addEventListener('click', () => {
  const on = !pressed($('s_speak'));
  setPressed($('s_speak'), on);
  showVoiceRow(on);
  sendCoach({ speak: on }, 's_speak_result');
});
$('s_voice').addEventListener('change', () => { postJson('/api/coach', { voice_name: $('s_voice').value }).catch(() => {}); });
$('s_hear').addEventListener('click', hearVoice);
$('s_autostart').addEventListener('click', toggleAutostart);
$('s_test').addEventListener('click', sendTestAlert);
$('s_snooze').addEventListener('click', toggleSnooze);
$('s_reset').addEventListener('click', resetToday);
$('s_add_window').addEventListener('click', () => $('s_windows').append(
  windowRow({ name: '', days: DAY_NAMES.slice(0, 5), start: '09:30', end: '11:30', timezone: '' })));
$('s_add_instrument').addEventListener('click', () => $('s_instruments').append(instrumentRow('', undefined)));
$('s_add_risk').addEventListener('click', () => $('s_risk').append(riskRow({})));
$('s_struct_save').addEventListener('click', saveStructure);
$('s_opacity').addEventListener('input', slideOpacity);
$('s_opacity').addEventListener('change', () => sendCoach({ opacity: Math.round(Number($('s_opacity').value)) }, 's_opacity_result'));
$('s_signout').addEventListener('click', signOut);
$('s_diag').addEventListener('click', exportDiagnostics);
$('c_login').addEventListener('click', openLogin);
$('c_bookmarklet').addEventListener('click', (ev) => {
  ev.preventDefault();  // it only works on the broker's tab
  connectError('Drag it to your bookmarks bar, then click it on the Tradovate tab.');
});
$('c_snippet').addEventListener('click', copySnippet);
$('c_paste_toggle').addEventListener('click', () => {
  const box = $('c_paste');
  box.hidden = !box.hidden;
  if (!box.hidden) $('c_token').focus();
});
$('c_connect').addEventListener('click', sendPastedToken);
$('ob_skip').addEventListener('click', () => finishOnboard({ skip: true }));
$('breach-done').addEventListener('click', () => {
  breachAckTrades = lastData && lastData.breach ? Number(lastData.breach.trades) || 0 : 0;
  $('breach').hidden = true;
});

if (new URLSearchParams(location.search).has('compact')) document.body.classList.add('compact');
$('c_bookmarklet').href = 'javascript:' + encodeURIComponent(captureScript);
setText('s_autostart_sub', TEXT.autostartSub);
buildPresetPicker();
if (bridge()) {
  decideInApp(true);
  startSilentPoller();
}
window.addEventListener('halvora-bridge-ready', () => {
  decideInApp(true);
  startSilentPoller();
  // The widget starts fully opaque and without an edge; put the saved look back.
  const c = lastData && lastData.coach;
  if (c && isNum(c.opacity) && c.opacity < 100) callBridge('set_opacity', c.opacity);
  applySavedEdge(lastData);
});
setTimeout(() => decideInApp(!!bridge()), IN_APP_FALLBACK_MS);
// Hidden (the widget in the tray, a background tab), the page stops its pulse and draws nothing;
// back in view it draws what arrived meanwhile at once.
function followVisibility() {
  const hidden = document.visibilityState === 'hidden';
  setClass(document.body, 'page-hidden', hidden);
  if (hidden) return;
  if (viewStale && lastData) render(lastData);
  heartbeat();
}
document.addEventListener('visibilitychange', followVisibility);
followVisibility();
connect();
setInterval(heartbeat, 1000);
