#!/usr/bin/env python3
"""Load: the dashboard under LOAD_RATE HTTP requests a second (500 by default) for LOAD_SECONDS (60)
while the demo day replays on repeat, with one page open on the WebSocket.

The mix, per second: the page (must be served, 200), bad Host headers and bad Origins (must be refused,
403), bodies over the size limit (must be refused, 413), plus a standing crowd of half-open connections
(a few bytes of a request, then nothing) and slow-header clients (one header byte every 200 ms), each
replaced when the server lets it go. Reports what was served and refused against what should have been,
the page's push gaps (p50, p99, max; the goal is p99 under 1.1 s), the daemon's memory and descriptors,
and whether it is still up.

Usage: bench/load.py [path/to/halvora]   (LOAD_RATE, LOAD_SECONDS, LOAD_HALF_OPEN=50, LOAD_SLOW=20,
LOAD_WORKERS=4)"""
import asyncio, collections, multiprocessing, os, random, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashlib import Daemon, WsClient, percentile  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/halvora"
RATE = int(os.environ.get("LOAD_RATE", "500"))
SECONDS = float(os.environ.get("LOAD_SECONDS", "60"))
HALF_OPEN = int(os.environ.get("LOAD_HALF_OPEN", "50"))
SLOW = int(os.environ.get("LOAD_SLOW", "20"))
WORKERS = int(os.environ.get("LOAD_WORKERS", "4"))  # processes sending requests
BODY_LIMIT = 64 * 1024

# kind -> (share of the rate, the status it must get)
MIX = {"page": (0.70, 200), "bad_host": (0.10, 403), "bad_origin": (0.10, 403), "oversized": (0.10, 413)}


def request_bytes(kind, port):
    own = f"127.0.0.1:{port}"
    if kind == "page":
        return f"GET / HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n".encode()
    if kind == "bad_host":
        return f"GET / HTTP/1.1\r\nHost: rebind.example:{port}\r\nConnection: close\r\n\r\n".encode()
    if kind == "bad_origin":
        body = b'{"minutes": 5}'
        return (f"POST /api/snooze HTTP/1.1\r\nHost: {own}\r\nOrigin: https://evil.example\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    body = b'{"tone": "' + b"x" * (BODY_LIMIT + 1024) + b'"}'
    return (f"POST /api/coach HTTP/1.1\r\nHost: {own}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


async def one_request(port, kind, tally, latencies):
    t0 = time.perf_counter()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
        writer.write(request_bytes(kind, port))
        await writer.drain()
        head = await asyncio.wait_for(reader.readline(), 30)
        await asyncio.wait_for(reader.read(), 30)
        writer.close()
        status = int(head.split()[1]) if head.startswith(b"HTTP/1.1 ") else 0
    except asyncio.TimeoutError:
        status = "client timeout"  # the load generator's own loop fell behind, or the server stalled
    except (OSError, ValueError, IndexError) as e:
        status = type(e).__name__
    tally[kind][status] += 1
    if kind == "page" and status == 200:
        latencies.append(time.perf_counter() - t0)


async def half_open(port, end, counts):
    # A connection that says a little and then nothing: the server must drop it on its own deadline.
    while time.time() < end:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"GET / HTTP/1.1\r\nHo")
            await writer.drain()
            counts["half_open_opened"] += 1
            t0 = time.time()
            await asyncio.wait_for(reader.read(), max(0.1, end - time.time()))
            counts["half_open_dropped_by_server"] += 1
            counts["half_open_held_s"] = max(counts["half_open_held_s"], time.time() - t0)
            writer.close()
        except asyncio.TimeoutError:
            return
        except OSError:
            counts["half_open_errors"] += 1
            await asyncio.sleep(0.1)


async def slow_header(port, end, counts):
    text = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: {'s' * 200}\r\nConnection: close\r\n\r\n".encode()
    while time.time() < end:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            counts["slow_opened"] += 1
            for i in range(len(text)):
                if time.time() >= end:
                    writer.close()
                    return
                writer.write(text[i:i + 1])
                await writer.drain()
                await asyncio.sleep(0.2)
            head = await asyncio.wait_for(reader.readline(), 10)
            counts["slow_served" if b" 200 " in head else "slow_refused"] += 1
            writer.close()
        except (OSError, asyncio.TimeoutError):
            counts["slow_dropped_by_server"] += 1
            await asyncio.sleep(0.1)


async def page_socket(port, end, gaps):
    ws = await WsClient.connect(port)
    last = None
    while time.time() < end:
        msg = await ws.message()
        if msg is None:
            gaps.append(None)
            return
        now = time.perf_counter()
        if last is not None:
            gaps.append(now - last)
        last = now
    ws.close()


def request_worker(port, rate, seconds, queue):
    """One process's share of the request rate, on its own event loop."""
    async def run():
        tally = {k: collections.Counter() for k in MIX}
        latencies, pending = [], set()
        kinds, weights = list(MIX), [MIX[k][0] for k in MIX]
        start = time.time()
        end = start + seconds
        sent = 0
        while time.time() < end:
            due = int(rate * (time.time() - start))
            while sent < due:
                task = asyncio.create_task(one_request(port, random.choices(kinds, weights)[0], tally, latencies))
                pending.add(task)
                task.add_done_callback(pending.discard)
                sent += 1
            await asyncio.sleep(0.01)  # batches every 10 ms, catching up on the time a batch took
        await asyncio.gather(*pending, return_exceptions=True)
        return sent, time.time() - start, {k: dict(v) for k, v in tally.items()}, latencies
    queue.put(asyncio.run(run()))


def crowd_worker(port, seconds, queue):
    """The standing crowd of half-open and slow-header connections."""
    async def run():
        end = time.time() + seconds
        counts = collections.Counter()
        tasks = [half_open(port, end, counts) for _ in range(HALF_OPEN)]
        tasks += [slow_header(port, end, counts) for _ in range(SLOW)]
        await asyncio.gather(*tasks, return_exceptions=True)
        return dict(counts)
    queue.put(asyncio.run(run()))


async def main():
    daemon = Daemon(BIN, 10)
    port = daemon.port
    await asyncio.sleep(2)
    rss0, fds0 = daemon.rss_kib(), daemon.fds()
    queue = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=request_worker, args=(port, RATE / WORKERS, SECONDS, queue))
               for _ in range(WORKERS)]
    workers.append(multiprocessing.Process(target=crowd_worker, args=(port, SECONDS, queue)))
    for w in workers:
        w.start()
    start = time.time()
    end = start + SECONDS
    gaps, rss = [], []
    page = asyncio.create_task(page_socket(port, end, gaps))
    while time.time() < end and daemon.alive():
        await asyncio.sleep(1)
        rss.append(daemon.rss_kib())
    await asyncio.sleep(0.5)
    loop = asyncio.get_running_loop()
    results = [await loop.run_in_executor(None, queue.get) for _ in workers]
    for w in workers:
        w.join()
    alive = daemon.alive()
    rss1, fds1 = (daemon.rss_kib(), daemon.fds()) if alive else (0, 0)
    page.cancel()
    await asyncio.gather(page, return_exceptions=True)
    await asyncio.sleep(1)
    fds_after = daemon.fds() if alive else 0
    daemon.stop()

    sent, elapsed, latencies = 0, 0.0, []
    tally = {k: collections.Counter() for k in MIX}
    counts = collections.Counter()
    for r in results:
        if isinstance(r, dict):
            counts.update(r)
            continue
        sent += r[0]
        elapsed = max(elapsed, r[1])
        for k, v in r[2].items():
            tally[k].update(v)
        latencies += r[3]

    print(f"load: {sent} requests in {elapsed:.1f} s ({sent / elapsed:.0f}/s) against a looping replay; "
          f"daemon alive at the end: {alive}")
    wrong = 0
    for kind, (_, want) in MIX.items():
        got = dict(tally[kind])
        bad = sum(n for s, n in got.items() if s != want)
        wrong += bad
        print(f"  {kind:<10} want {want}: {got}{'' if not bad else f'  <- {bad} wrong'}")
    if latencies:
        print(f"  page served in p50 {1000 * percentile(latencies, 50):.1f} ms, p99 {1000 * percentile(latencies, 99):.1f} ms")
    print(f"  half-open: {counts['half_open_opened']} opened, {counts['half_open_dropped_by_server']} dropped by the "
          f"server (longest held {counts['half_open_held_s']:.1f} s), errors {counts['half_open_errors']}")
    print(f"  slow headers: {counts['slow_opened']} opened, served {counts['slow_served']}, refused "
          f"{counts['slow_refused']}, dropped by the server {counts['slow_dropped_by_server']}")
    closed = None in gaps
    g = [x for x in gaps if x is not None]
    print(f"  page pushes: {len(g) + 1} messages, gaps p50 {percentile(g, 50):.3f} s, p99 {percentile(g, 99):.3f} s, "
          f"max {max(g) if g else float('nan'):.3f} s; socket closed by the server: {closed}")
    quarters = [rss[min(len(rss) - 1, len(rss) * q // 4)] / 1024 for q in (1, 2, 3)] if rss else []
    print("  RSS at each quarter of the run: " + ", ".join(f"{m:.1f} MB" for m in quarters))
    print(f"  RSS {rss0 / 1024:.1f} MB before, {statistics.median(rss[-10:]) / 1024 if rss else 0:.1f} MB over the last "
          f"10 s, {rss1 / 1024:.1f} MB at the end (max {max(rss) / 1024 if rss else 0:.1f} MB); fds {fds0} before, "
          f"{fds1} at the end, {fds_after} once the crowd left")
    ok = alive and not wrong and not closed and g and percentile(g, 99) < 1.1 and fds_after <= fds0 + 2
    print("  verdict:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
