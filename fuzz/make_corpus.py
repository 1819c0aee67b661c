#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the shipped resources, the browser fixtures and
a few hand-made cases taken from the unit tests. Files found by fuzzing (crash-*, named by what they
show) are kept; the seeds written here are overwritten. Run from anywhere."""
import json
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
demo = json.loads((ROOT / "resources/demo_day.json").read_text())
frames = [r["frame"] for r in demo]


def put(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, (dict, list)):
        data = json.dumps(data)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def first(entity_type):
    return next(f["d"]["entity"] for f in frames if f.get("d", {}).get("entityType") == entity_type)


# Broker entities, one of each kind, and timestamps the normalizer must read or refuse.
for kind in ["account", "contract", "order", "fill", "position", "cashBalance"]:
    put("entity", kind + ".json", first(kind))
put("entity", "fill_text_numbers.json", {"id": "91", "contractId": "3101", "qty": "2", "price": "21000.25",
                                         "timestamp": "2026-12-15T14:40:00.123456+01:00", "action": "Sell"})
put("entity", "fill_missing_id.json", {"contractId": 1, "qty": 1e300, "price": "nan"})
# The broker's own figures: a recorded snapshot and limits from the demo day, a margin snapshot, and
# members that must count as unknown (never 0) without refusing the entity.
for kind in ["cashBalanceSnapshot", "userAccountAutoLiq"]:
    put("entity", kind + ".json", first(kind))
margin = {"id": 1001, "timestamp": "2026-12-15T18:40:00.000Z", "autoLiqLevel": 48000.0, "liqOnlyLevel": 48500,
          "totalUsedMargin": "1200.5"}
put("entity", "marginSnapshot.json", margin)
put("entity", "figures_unreadable.json", {"accountId": "1001", "id": 1001, "openPnL": "abc", "netLiq": None,
                                          "netLiqSOD": "1e999", "dailyLossAutoLiq": True, "trailingMaxDrawdown": [],
                                          "trailingMaxDrawdownMode": 7, "changesLocked": "yes",
                                          "autoLiqLevel": {"v": 1}, "timestamp": ""})
put("entity", "figures_no_account.json", {"openPnL": -420.5, "dailyLossAutoLiq": 1000})
put("entity", "ts_offset.txt", "2026-12-15T09:40:00-05:00")
put("entity", "ts_bad.txt", "2026-02-30T25:61:00Z")

# The router: pushed messages, a run of them, and whole-day snapshots.
put("router", "message_fill.json", next(f for f in frames if f.get("d", {}).get("entityType") == "fill"))
put("router", "message_clock.json", {"e": "clock", "d": "{\"t\":\"2026-12-15T14:40:00Z\"}"})
put("router", "message_shutdown.json", {"e": "shutdown", "d": {"reasonCode": "Maintenance"}})
put("router", "demo_first_30.json", frames[:30])
put("router", "messages_open_risk.json",
    [f for f in frames if isinstance(f.get("d"), dict) and f["d"].get("entityType") in
     ("account", "contract", "userAccountAutoLiq")] +
    frames[-16:] + [{"e": "props", "d": {"entityType": "marginSnapshot", "entity": margin}},
                    {"e": "props", "d": {"entityType": "cashBalanceSnapshot",
                                         "entity": {"accountId": 1001, "openPnL": "n/a"}}}])
for path in sorted((ROOT / "tests/browser/fixtures").glob("*.json")):
    records = json.loads(path.read_text())
    put("router", "messages_" + path.name, [r["frame"] for r in records])
snapshot = {"trade_date": "2026-12-15", "accounts": [], "contracts": [], "positions": [], "orders": [], "fills": [],
            "cashBalances": []}
key_of = {"account": "accounts", "contract": "contracts", "position": "positions", "order": "orders",
          "fill": "fills", "cashBalance": "cashBalances", "userAccountAutoLiq": "userAccountAutoLiqs"}
snapshot["userAccountAutoLiqs"] = []
snapshot["marginSnapshots"] = [margin]
for f in frames:
    d = f.get("d")
    if isinstance(d, dict) and d.get("entityType") in key_of:
        snapshot[key_of[d["entityType"]]].append(d["entity"])
put("router", "snapshot_demo_day.json", snapshot)
put("router", "snapshot_bad_entity.json", {"trade_date": "2026-12-15", "fills": [{"id": 1}, first("fill")],
                                           "accounts": [first("account")]})

# The stream's frames: open, heartbeat, close, pushed changes, a first reply carrying the day, shutdown.
put("feed", "open.txt", "o")
put("feed", "heartbeat.txt", "h")
put("feed", "close.txt", 'c[3000,"Go away!"]')
put("feed", "pushes.txt", "a" + json.dumps(frames[:20]))
put("feed", "deleted.txt", "a" + json.dumps([{"e": "props", "d": {"entityType": "fill", "eventType": "Deleted",
                                                                 "entity": first("fill")}}]))
put("feed", "sync_reply.txt", "a" + json.dumps([{"s": 200, "i": 1, "d": dict(snapshot, users=[{"id": 77}])}]))
put("feed", "open_risk_pushes.txt", "a" + json.dumps(frames[-16:] + [
    {"e": "props", "d": {"entityType": "marginSnapshot", "eventType": "Updated", "entity": margin}},
    {"e": "props", "d": {"entityType": "userAccountAutoLiq", "eventType": "Updated",
                         "entity": {"id": 1001, "dailyLossAutoLiq": "lots", "trailingMaxDrawdownMode": None}}}]))
put("feed", "refusal_and_shutdown.txt", "a" + json.dumps([{"s": 401, "i": 0, "d": "Access is denied"},
                                                          {"e": "shutdown", "d": {"reasonCode": "Maintenance"}}]))

# Replay fixtures: the browser fixtures, a slice of the demo day, and records the check must refuse.
for path in sorted((ROOT / "tests/browser/fixtures").glob("*.json")):
    put("fixture", path.name, path.read_bytes())
put("fixture", "demo_first_12.json", json.dumps(demo[:12], indent=1))
put("fixture", "delay_text.json", '[{"delay": " 1.5 ", "frame": {"e": "clock"}}, {"delay": null, "frame": {}}]')
put("fixture", "delay_word.json", '[{"delay": "soon", "frame": {"e": "clock"}}]')
put("fixture", "frame_not_object.json", '[{"frame": [1, 2]}]')
put("fixture", "bom_and_escapes.json", b'\xef\xbb\xbf [{"frame": {"e": "x\\u00e9\\"]", "d": [1e400, -0.0, 1E-7]}}]')
put("fixture", "not_array.json", '{"frame": {}}')
put("fixture", "open_risk.json", json.dumps(demo[:7] + demo[-16:], indent=1))
put("fixture", "number_past_double.json",
    '[{"frame": {"e": "props"}}, {"frame": {"e": "props", "d": {"entityType": "cashBalanceSnapshot", '
    '"entity": {"accountId": 1, "openPnL": 1e999, "netLiq": 18446744073709551616}}}}]')

# config.yaml: the shipped file and variations the loader must take or refuse with a message.
shipped = (ROOT / "resources/config.yaml").read_text()
put("config_yaml", "shipped.yaml", shipped)
put("config_yaml", "empty.yaml", "")
put("config_yaml", "rules_only.yaml", "rules:\n  daily_loss_limit: 300\n  max_trades_per_day: 9\n"
    "  max_consecutive_losses: 3\n  cooldown_minutes: 15\n  revenge_window_seconds: 180\n  max_contracts: 5\n")
put("config_yaml", "bad_window.yaml", "session_windows:\n  - name: x\n    days: [Funday]\n    start: '25:00'\n"
    "    end: 9\n    timezone: Mars/Olympus\ntimezone: auto\n")
put("config_yaml", "wrong_kinds.yaml", "rules: [1, 2]\ninstruments:\n  NQ: {multiplier: abc}\naccounts: {}\n"
    "ai: {enabled: yes, persona: 3}\ncoach: {tone: brutal, opacity: '85', edge: STRONG}\n")
put("config_yaml", "two_documents.yaml", "environment: live\n---\nenvironment: demo\n")
put("config_yaml", "anchors.yaml", "base: &b {daily_loss_limit: 1e999, max_contracts: -3}\nrules: *b\n")

# The env file.
put("env_file", "token.env", "# saved by the dashboard\nTRADOVATE_ACCESS_TOKEN=eyJabc.def\n")
put("env_file", "mixed.env", "export ANTHROPIC_API_KEY = 'sk-ant-x'\n  TZ=\"America/Chicago\"\nnot a line\n"
    "HALVORA_BROKER_HOST=evil.example\nHALVORA_FUZZ_KEPT=replaced\r\n=novalue\n9BAD=1\n")

# Raw HTTP requests to the dashboard.
def request(lines, body=""):
    return "\r\n".join(lines) + "\r\n\r\n" + body


put("http", "page.txt", request(["GET / HTTP/1.1", "Host: 127.0.0.1:4741"]))
put("http", "ws_upgrade.txt", request(["GET /ws HTTP/1.1", "Host: localhost:4741", "Upgrade: websocket",
                                       "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                       "Sec-WebSocket-Version: 13", "Origin: http://localhost:4741"]))
put("http", "token_broker.txt", request(["POST /api/token HTTP/1.1", "Host: 127.0.0.1:4741",
                                         "Origin: https://trader.tradovate.com", "Content-Type: application/json",
                                         "Content-Length: 27"], '{"token": "eyJhbGciOi.x.y"}'))
put("http", "token_preflight.txt", request(["OPTIONS /api/token HTTP/1.1", "Host: [::1]:4741",
                                            "Origin: https://tradovate.com"]))
put("http", "foreign_origin.txt", request(["POST /api/rules HTTP/1.1", "Host: 127.0.0.1:4741",
                                           "Origin: http://evil.example", "Content-Length: 2"], "{}"))
put("http", "rebinding.txt", request(["GET / HTTP/1.1", "Host: evil.example:4741"]))
put("http", "wrong_method.txt", request(["DELETE /api/snooze?x=1 HTTP/1.1", "Host: LOCALHOST:4741"]))
put("http", "chunked.txt", request(["POST /api/snooze HTTP/1.1", "Host: 127.0.0.1:4741",
                                    "Transfer-Encoding: chunked"], "5\r\n{\"a\":\r\n3\r\n 1}\r\n0\r\n\r\n"))
put("http", "too_large.txt", request(["POST /api/coach HTTP/1.1", "Host: 127.0.0.1:4741",
                                      "Content-Length: 70000"], "x" * 64))
put("http", "head_http10.txt", request(["HEAD /api/voices HTTP/1.0", "Host: 127.0.0.1:4741"]))

# Settings and first-run bodies: the first byte picks rules, structure, coach or onboard.
def api(endpoint, body):
    return bytes([["rules", "structure", "coach", "onboard"].index(endpoint)]) + body.encode()


put("api", "rules_global.bin", api("rules", '{"max_trades_per_day": 9.7, "daily_loss_limit": "812.5", "cooldown_minutes": " 20 "}'))
put("api", "rules_override.bin", api("rules", '{"account": "50K", "max_contracts": 2}'))
put("api", "rules_reset.bin", api("rules", '{"reset_override": true, "account": "50K"}'))
put("api", "rules_bad.bin", api("rules", '{"max_contracts": "abc", "cooldown_minutes": 20}'))
put("api", "structure.bin", api("structure", json.dumps({
    "session_windows": [{"name": "NY #2", "days": ["Fri", "Mon", "Mon", "Xyz"], "start": "9", "end": "10:15:59",
                         "timezone": " Europe/London "}, {"name": "", "days": ["Tue"], "start": " 13 : 05", "end": "14"}],
    "instruments": {" nq ": 20, "mnq": "2", "NQ": 21}, "accounts": []})))
put("api", "coach.bin", api("coach", '{"tone": "brutal", "speak": 0, "voice_name": "  Samantha  ", "edge": "STRONG", "opacity": "85"}'))
put("api", "coach_accounts.bin", api("coach", '{"accounts": [{"match": "the \\"A\\" team", "start_balance": "50000", "max_drawdown": 2000, "trailing": 0}]}'))
put("api", "onboard.bin", api("onboard", '{"firm": 1, "account": 0}'))
put("api", "onboard_skip.bin", api("onboard", '{"skip": true}'))

# history.json.
put("history", "two_days.json", {"days": {"2026-07-13": {"date": "2026-07-13", "trades": 3, "pnl": 120.5,
                                                         "rule_breaks": 0, "clean": True},
                                          "2026-07-14": {"date": "2026-07-14", "trades": 6, "pnl": -300,
                                                         "rule_breaks": 2, "clean": False}}})
put("history", "damaged_record.json", '{"days": {"2026-07-10": {"trades": "3"}, "2026-07-11": {"trades": 1, "pnl": 1e300, "rule_breaks": 18446744073709551615}}}')
put("history", "not_json.json", '{"days": {')
put("history", "days_list.json", '{"days": []}')

# window.json.
put("window", "saved.json", '{"x": 120, "y": 80, "w": 430, "h": 680}')
put("window", "collapsed.json", '{"x": -40.5, "y": 1e5, "w": 430, "h": 54}')
put("window", "text_numbers.json", '{"x": "1", "y": null, "w": 1e400, "h": 500}')

# The update document.
put("update", "newer.json", '{"version": "0.3.0", "url": "https://halvora.app/download/0.3.0"}')
put("update", "same.json", '{"version": "0.2.4", "url": "https://halvora.app/d"}')
put("update", "numeric_version.json", '{"version": 1.5, "url": "http://evil.example/x"}')
put("update", "control_url.json", '{"version": " 9.0.0 ", "url": "https://a.example/\\u0007\\nnext"}')
put("update", "huge_piece.json", '{"version": "99999999999999999999999.1"}')

# The AI service's answer: the first byte picks the status (0 = 200, 3 = 401, 4 = 429).
def reply(text, stop="end_turn"):
    return json.dumps({"id": "msg_1", "type": "message", "role": "assistant",
                       "content": [{"type": "text", "text": text}], "stop_reason": stop})


put("ai_reply", "nudge.bin", b"\x00" + reply(json.dumps({"nudge": True, "severity": "urgent",
                                                          "voice": "Step back.", "message": "Three losers in a row."})).encode())
put("ai_reply", "no_nudge.bin", b"\x00" + reply('{"nudge": false}').encode())
put("ai_reply", "refusal.bin", b"\x00" + reply("I can't help with that.", "refusal").encode())
put("ai_reply", "text_not_json.bin", b"\x00" + reply("Take a breath.").encode())
put("ai_reply", "unauthorized.bin", b"\x03" + b'{"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key sk-ant-fuzz-0123456789abcdef"}}')
put("ai_reply", "overloaded_html.bin", b"\x06<html>overloaded</html>")
put("ai_reply", "tool_use.bin", b"\x00" + json.dumps({"content": [{"type": "tool_use"}], "stop_reason": "tool_use"}).encode())
