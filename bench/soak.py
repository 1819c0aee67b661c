#!/usr/bin/env python3
"""Soak: the demo day on repeat (--loop, high speed) with 50 WebSocket clients, one of them reading
slowly, for SOAK_MINUTES (30 by default). Reports resident memory and open descriptors after warm-up
(the first WARMUP_MINUTES, 5 by default, or a sixth of a shorter run), and whether every fast client
received every state change in order.

Usage: bench/soak.py [path/to/halvora]   (SOAK_MINUTES, WARMUP_MINUTES, SOAK_SPEED=10, SOAK_CLIENTS=50)

A state change is a message whose text differs from the one before it. The reference is the longest
such sequence any fast client saw; every other fast client's sequence must be that one, from its own
first message to its last, with nothing missing and nothing out of place. The server keeps only the
newest unsent state for a page that falls behind, so a miss shows a fast client that fell behind."""
import asyncio, os, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashlib import Daemon, WsClient, digest, percentile  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/halvora"
MINUTES = float(os.environ.get("SOAK_MINUTES", "30"))
WARMUP = float(os.environ.get("WARMUP_MINUTES", str(min(5.0, MINUTES / 6))))
SPEED = float(os.environ.get("SOAK_SPEED", "10"))
CLIENTS = int(os.environ.get("SOAK_CLIENTS", "50"))
SAMPLE_S = 10


async def fast_client(port, end, seen):
    ws = await WsClient.connect(port)
    last = None
    while time.time() < end:
        msg = await ws.message()
        if msg is None:
            seen.append(None)  # the server closed a fast client: counted as a failure
            return
        d = digest(msg)
        if d != last:
            seen.append(d)
            last = d
    ws.close()


async def slow_client(port, end, stats):
    # A page on a stalled machine: 1 KiB every 200 ms through a small window.
    ws = await WsClient.connect(port, rcvbuf=4096, limit=4096)
    while time.time() < end:
        msg = await ws.message(chunk=1024, pause=0.2)
        if msg is None:
            stats["closed_by_server"] = True
            return
        stats["messages"] += 1
    ws.close()


def align(reference, seen):
    """(missing, out_of_place) for `seen` against `reference`, between seen's first and last entry.
    The state a page gets on connecting is built for it alone (its clock is read then), so entries
    before the first one the reference also has are skipped."""
    where = {}
    for i, d in enumerate(reference):
        where.setdefault(d, i)
    start = next((i for i, d in enumerate(seen) if d in where), None)
    if start is None:
        return 0, len(seen)
    pos = where[seen[start]]
    missing = out_of_place = 0
    for d in seen[start + 1:]:
        try:
            nxt = reference.index(d, pos + 1)
        except ValueError:
            out_of_place += 1
            continue
        missing += nxt - pos - 1
        pos = nxt
    return missing, out_of_place


async def main():
    daemon = Daemon(BIN, SPEED)
    start = time.time()
    end = start + MINUTES * 60
    samples = []  # (elapsed s, rss KiB, fds)
    seen = [[] for _ in range(CLIENTS - 1)]
    slow = {"messages": 0, "closed_by_server": False}
    tasks = [asyncio.create_task(fast_client(daemon.port, end, s)) for s in seen]
    tasks.append(asyncio.create_task(slow_client(daemon.port, end, slow)))
    cpu0 = daemon.cpu_s()
    while time.time() < end and daemon.alive():
        await asyncio.sleep(SAMPLE_S)
        if daemon.alive():
            samples.append((time.time() - start, daemon.rss_kib(), daemon.fds()))
    alive = daemon.alive()
    cpu = daemon.cpu_s() - cpu0 if alive else float("nan")
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    passes = daemon.log().count("replay complete") if alive else 0
    daemon.stop()

    warm = [s for s in samples if s[0] >= WARMUP * 60]
    first_min = [s[1] for s in warm if s[0] < WARMUP * 60 + 60] or [warm[0][1]] if warm else [0]
    last_min = [s[1] for s in warm if s[0] >= samples[-1][0] - 60] if warm else [0]
    growth_kib = statistics.median(last_min) - statistics.median(first_min)
    fds = [s[2] for s in warm] or [0]
    fds_first = [s[2] for s in warm if s[0] < WARMUP * 60 + 60] or fds
    fds_last = [s[2] for s in warm if s[0] >= samples[-1][0] - 60] or fds
    closed = sum(1 for s in seen if None in s)
    lists = [[d for d in s if d is not None] for s in seen]
    reference = max(lists, key=len)
    results = [align(reference, s) for s in lists]
    lengths = [len(s) for s in lists]

    print(f"soak: {MINUTES:g} min, speed {SPEED:g}, {CLIENTS} clients (1 slow), daemon alive at the end: {alive}")
    print(f"  replay passes completed: {passes}; daemon CPU {100 * cpu / (MINUTES * 60):.1f}% of one core")
    print(f"  RSS after warm-up ({WARMUP:g} min): {statistics.median(first_min) / 1024:.2f} MB -> "
          f"{statistics.median(last_min) / 1024:.2f} MB at the end; growth {growth_kib:.0f} KiB "
          f"(max {max(s[1] for s in warm) / 1024 if warm else 0:.2f} MB)")
    print(f"  open fds after warm-up: min {min(fds)}, max {max(fds)}, last {fds[-1]} "
          f"(first minute max {max(fds_first)}, last minute max {max(fds_last)})")
    print(f"  state changes per fast client: min {min(lengths)}, median {int(statistics.median(lengths))}, "
          f"max {max(lengths)}")
    print(f"  fast clients with changes missing: {sum(1 for m, _ in results if m)} "
          f"(total missing {sum(m for m, _ in results)}); out of order: {sum(o for _, o in results)}; "
          f"closed by the server: {closed}")
    print(f"  slow client: {slow['messages']} messages, closed by the server: {slow['closed_by_server']}")
    ok = alive and growth_kib < 1024 and max(fds_last) <= max(fds_first) and not closed and not any(m or o for m, o in results)
    print("  verdict:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
