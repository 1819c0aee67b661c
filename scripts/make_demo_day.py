#!/usr/bin/env python3
"""Writes resources/demo_day.json: a believable trading morning on two accounts that breaks every
discipline rule at least once, then an afternoon position held into an open loss. Timestamps are New
York time on a Tuesday; delays pace the replay (about a minute a pass at speed 1). Run it again after
editing the story below."""
import json
import os
from datetime import datetime, timedelta, timezone

NY = timezone(timedelta(hours=-5))  # mid-December: EST
DAY = datetime(2026, 12, 15, tzinfo=NY)

A, B = 1001, 1002  # accounts
NQ, MNQ, ES, MES = 3101, 3102, 3201, 3202  # contracts

next_fill = [90001]
next_order = [70001]


def ts(hms):
    h, m, s = (int(x) for x in hms.split(":"))
    t = DAY + timedelta(hours=h, minutes=m, seconds=s)
    return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


events = []  # (seconds after midnight or None for set-up records, frame)


def seconds(hms):
    h, m, s = (int(x) for x in hms.split(":"))
    return h * 3600 + m * 60 + s


def props(entity_type, entity, hms=None, event="Created"):
    events.append((seconds(hms) if hms else None, {"e": "props", "d": {
        "entityType": entity_type, "eventType": event, "entity": entity}}))


def fill(hms, account, contract, action, qty, price):
    """An order and its fill: the order links the fill to its account, as the broker does."""
    order_id = next_order[0]
    next_order[0] += 1
    fill_id = next_fill[0]
    next_fill[0] += 1
    props("order", {"id": order_id, "accountId": account, "contractId": contract, "timestamp": ts(hms),
                    "action": action, "ordStatus": "Filled"}, hms)
    props("fill", {"id": fill_id, "orderId": order_id, "contractId": contract, "timestamp": ts(hms),
                   "tradeDate": {"year": 2026, "month": 12, "day": 15}, "action": action, "qty": qty,
                   "price": price, "active": True}, hms)


def position(hms, account, contract, net, price):
    props("position", {"id": account * 10 + contract % 10, "accountId": account, "contractId": contract,
                       "timestamp": ts(hms), "netPos": net, "netPrice": price if net else None}, hms,
          "Updated")


def cash(hms, account, amount, realized, sod):
    props("cashBalance", {"id": account + 500, "accountId": account, "timestamp": ts(hms),
                          "amount": amount, "realizedPnL": realized, "amountSOD": sod}, hms, "Updated")


def open_pnl(hms, account, open_, cash_value, realized, sod):
    """The account's cash-balance snapshot as read while a position is open (recorded with its time)."""
    props("cashBalanceSnapshot", {"accountId": account, "timestamp": ts(hms), "openPnL": open_,
                                  "netLiq": round(cash_value + open_, 2), "realizedPnL": realized,
                                  "totalCashValue": cash_value, "weekRealizedPnL": realized,
                                  "initialMargin": 0.0, "maintenanceMargin": 0.0, "netLiqSOD": sod}, hms,
          "Updated")


# Names first, so fills are shown with account names and valued with the configured multipliers.
props("account", {"id": A, "name": "APEX-50K-EVAL-0192", "nickname": "", "accountType": "Customer",
                  "active": True})
props("account", {"id": B, "name": "TPT-100K-PA-3117", "nickname": "Take Profit 100K",
                  "accountType": "Customer", "active": True})
props("contract", {"id": NQ, "name": "NQZ6", "contractMaturityId": 51001})
props("contract", {"id": MNQ, "name": "MNQZ6", "contractMaturityId": 51002})
props("contract", {"id": ES, "name": "ESZ6", "contractMaturityId": 52001})
props("contract", {"id": MES, "name": "MESZ6", "contractMaturityId": 52002})
# The firm's own limits on account A, as the broker lists them: its cockpit shows where the broker
# liquidates. Settings carry no time of their own.
props("userAccountAutoLiq", {"id": A, "dailyLossAutoLiq": 1000.0, "weeklyLossAutoLiq": None,
                             "dailyProfitAutoLiq": None, "dailyLossAlert": None, "trailingMaxDrawdown": 2500.0,
                             "trailingMaxDrawdownLimit": 50100.0, "trailingMaxDrawdownMode": "EOD",
                             "changesLocked": True})

# Account A: an early entry before the open, then a losing streak, a revenge entry, the cooldown,
# a trade inside it, an oversized add, and too many scalps.
fill("09:12:05", A, NQ, "Buy", 1, 21450.25)            # out of session
fill("09:14:40", A, NQ, "Sell", 1, 21456.50)           # +125
fill("09:31:10", A, MNQ, "Buy", 2, 21460.00)
fill("09:33:20", A, MNQ, "Sell", 2, 21452.50)          # -30, loss 1
fill("09:34:05", A, MNQ, "Sell", 2, 21449.75)          # 45 s after a loss: revenge
fill("09:36:30", A, MNQ, "Buy", 2, 21458.00)           # -33, loss 2

# Account B: a heavy ES loss, a position too big for the budget left, more loss, the cash report.
fill("09:35:12", B, ES, "Buy", 2, 6052.25)
fill("09:38:40", B, ES, "Sell", 2, 6048.75)            # -350: 70 % of 500
position("09:38:40", B, ES, 0, 0)

fill("09:41:00", A, MNQ, "Buy", 3, 21462.00)           # 4:30 after the loss: no revenge
fill("09:43:10", A, MNQ, "Sell", 3, 21455.25)          # -40.50, loss 3: cooldown to 09:58:10
fill("09:45:00", A, NQ, "Buy", 1, 21458.00)            # 110 s after a loss, inside the cooldown
position("09:45:00", A, NQ, 1, 21458.00)
fill("09:48:05", A, NQ, "Buy", 4, 21457.50)            # net 5 over a max of 4; $500 left = 5 points
position("09:48:05", A, NQ, 5, 21457.60)

fill("09:50:02", B, ES, "Buy", 3, 6050.00)
position("09:50:02", B, ES, 3, 6050.00)                  # $150 left on 3 ES: 1 point of room
fill("09:55:31", B, ES, "Sell", 3, 6049.25)            # -112.50: day -462.50, 92 %
position("09:55:31", B, ES, 0, 0)
cash("09:55:32", B, 99537.50, -462.50, 100000.00)

fill("09:52:10", A, NQ, "Sell", 5, 21466.00)           # +840: the streak ends
position("09:52:10", A, NQ, 0, 0)

# Account A keeps clicking: entries 6 to 10 against a limit of 8.
scalps = [("10:05:12", "10:06:40", 21470.50, 21472.75), ("10:12:03", "10:13:30", 21468.00, 21469.25),
          ("10:20:44", "10:22:01", 21475.25, 21474.00), ("10:31:15", "10:33:02", 21480.00, 21481.50),
          ("10:40:20", "10:41:48", 21478.75, 21480.25)]
for entry, exit_, p_in, p_out in scalps:
    fill(entry, A, MNQ, "Buy", 1, p_in)
    fill(exit_, A, MNQ, "Sell", 1, p_out)

# Account B's last MES trade: the cash report (fees included) takes the day past the limit.
fill("10:10:05", B, MES, "Buy", 1, 6047.00)
fill("10:13:12", B, MES, "Sell", 1, 6040.50)           # broker's cash report owns the P&L now
cash("10:13:13", B, 99487.50, -512.50, 100000.00)      # 102 %: the day is over

cash("10:42:00", A, 50852.40, 852.40, 50000.00)

# The afternoon session opens with one more scalp on account A.
fill("13:31:40", A, MNQ, "Sell", 1, 21490.00)
fill("13:33:05", A, MNQ, "Buy", 1, 21486.25)      # +7.50: the broker's cash is now 50859.90

# Then a long NQ that goes against him, held while the open loss eats the morning: the open P&L read
# from the broker reaches 72 % and then 95 % of the day's limit before he closes it.
fill("13:36:20", A, NQ, "Buy", 1, 21489.00)
position("13:36:20", A, NQ, 1, 21489.00)
for hms, open_ in [("13:38:00", -310.0), ("13:40:30", -780.0), ("13:42:10", -1215.0),  # 72 %
                   ("13:43:40", -1330.0)]:                                               # 95 %, $22 left
    open_pnl(hms, A, open_, 50859.90, 859.90, 50000.00)
fill("13:45:20", A, NQ, "Sell", 1, 21424.50)           # -1290
position("13:45:20", A, NQ, 0, 0)
cash("13:45:21", A, 49569.90, -430.10, 50000.00)       # 86 % realized: the break comes from here
open_pnl("13:45:21", A, 0.0, 49569.90, -430.10, 50000.00)
events.append((seconds("13:45:30"), {"e": "clock", "d": "2026-12-15T18:45:30.000Z"}))

# Chronological order across both accounts; set-up records first. A real gap of minutes plays as a
# second or three, records stamped with the same moment play together.
setup = [fr for t, fr in events if t is None]
timed = sorted(((t, i, fr) for i, (t, fr) in enumerate(events) if t is not None), key=lambda x: (x[0], x[1]))
frames = [{"delay": 0 if i == 0 else 0.3, "frame": fr} for i, fr in enumerate(setup)]
prev = None
for t, _, fr in timed:
    gap = 1.5 if prev is None else t - prev
    delay = 0 if gap == 0 else round(min(3.0, max(1.0, gap / 150)), 1)
    frames.append({"delay": delay, "frame": fr})
    prev = t

out = os.path.join(os.path.dirname(__file__), "..", "resources", "demo_day.json")
with open(out, "w") as f:
    f.write("[\n")
    f.write(",\n".join(json.dumps(fr, separators=(", ", ": ")) for fr in frames))
    f.write("\n]\n")
print(f"{len(frames)} frames, {sum(fr['delay'] for fr in frames):.1f} s at speed 1 -> {os.path.normpath(out)}")
