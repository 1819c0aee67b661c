#!/usr/bin/env python3
"""What the program costs in memory and mapped libraries, without the widget and with it.

headless: the program replays the demo day with its dashboard and stays up after "replay done", serving
one WebSocket client (a page's worth of traffic: the state every second); after SECONDS_IDLE seconds
its VmRSS, PSS and the shared libraries it maps are read from /proc.
widget: an installed-style copy (bin/halvora, lib/halvora/halvora-shell.so when the build has one)
runs --app on the same day on a private X server; the program's own process (not WebKit's helpers) is
read the same way after SECONDS_IDLE seconds.
Usage: bench/daemon_footprint.py [path/to/halvora] [headless|widget|both]   (SECONDS_IDLE=20)"""

import base64, os, re, shutil, signal, socket, struct, subprocess, sys, tempfile, threading, time

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/halvora")
MODE = sys.argv[2] if len(sys.argv) > 2 else "both"
SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IDLE = float(os.environ.get("SECONDS_IDLE", "20"))
DESKTOP = re.compile(r"/(libgtk-|libgdk-|libgdk_pixbuf|libgio-|libwebkit2gtk|libjavascriptcoregtk|libayatana|halvora-shell)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def figures(pid):
    status = open("/proc/%d/status" % pid).read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    pss = int(re.search(r"Pss:\s+(\d+)", open("/proc/%d/smaps_rollup" % pid).read()).group(1))
    files = set()
    for line in open("/proc/%d/maps" % pid):
        parts = line.split(None, 5)
        if len(parts) == 6 and re.search(r"\.so(\.|$)", parts[5].strip()):
            files.add(parts[5].strip())
    desktop = sorted(f for f in files if DESKTOP.search(f))
    return rss, pss, len(files), desktop


def page_client(port, stop):
    """One page's worth of WebSocket client: reads every frame, answers pings."""
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    buf = buf.split(b"\r\n\r\n", 1)[1]
    s.settimeout(0.5)

    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = s.recv(65536)
            if not chunk:
                raise EOFError
            buf += chunk
        out, buf = buf[:n], buf[n:]
        return out
    while not stop.is_set():
        try:
            b0, b1 = need(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", need(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", need(8))[0]
            payload = need(n)
            if b0 & 0x0F == 0x9:
                mask = os.urandom(4)
                s.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                          bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))
        except socket.timeout:
            continue
        except (EOFError, OSError):
            return


def wait_log(path, text, proc, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if text in open(path, errors="replace").read():
            return
        if proc.poll() is not None:
            sys.exit("the program ended:\n" + open(path, errors="replace").read())
        time.sleep(0.2)
    sys.exit("never logged %r:\n%s" % (text, open(path, errors="replace").read()))


def report(label, pid):
    rss, pss, libs, desktop = figures(pid)
    print("%s: VmRSS %.1f MiB, PSS %.1f MiB, %d shared libraries mapped, desktop stack: %s" %
          (label, rss / 1024, pss / 1024, libs, ", ".join(os.path.basename(d) for d in desktop) or "none"), flush=True)


def headless(work):
    port = free_port()
    log = os.path.join(work, "headless.log")
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    proc = subprocess.Popen([BIN, "--config", SRC + "/resources/config.yaml", "--replay", SRC + "/resources/demo_day.json",
                             "--mute", "--speed", "1e9", "--ui-port", str(port)], env=env,
                            stderr=open(log, "w"), start_new_session=True)
    stop = threading.Event()
    try:
        wait_log(log, "replay done", proc)
        client = threading.Thread(target=page_client, args=(port, stop), daemon=True)
        client.start()
        time.sleep(IDLE)
        report("headless, one page open", proc.pid)
    finally:
        stop.set()
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=20)


def widget(work):
    root = os.path.join(work, "prefix")
    os.makedirs(root + "/bin"); os.makedirs(root + "/share/halvora"); os.makedirs(work + "/home/.config")
    shutil.copy2(BIN, root + "/bin/halvora")
    module = os.path.join(os.path.dirname(BIN), "halvora-shell.so")
    if os.path.exists(module):
        os.makedirs(root + "/lib/halvora")
        shutil.copy2(module, root + "/lib/halvora/halvora-shell.so")
    shutil.copy2(SRC + "/resources/config.yaml", root + "/share/halvora/config.yaml")
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    display = ":" + os.fdopen(read).readline().strip()
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, HOME=work + "/home", XDG_CONFIG_HOME=work + "/home/.config", DISPLAY=display,
               XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1")
    env.pop("WAYLAND_DISPLAY", None)
    log = os.path.join(work, "widget.log")
    proc = subprocess.Popen([root + "/bin/halvora", "--app", "--mute", "--replay", SRC + "/resources/demo_day.json",
                             "--speed", "1e9", "--ui-port", str(free_port())], env=env, stderr=open(log, "w"),
                            start_new_session=True)
    try:
        wait_log(log, "replay done", proc)
        time.sleep(IDLE)
        report("widget (the program's own process)", proc.pid)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        xvfb.kill()
        xvfb.wait()


work = tempfile.mkdtemp(prefix="halvora-footprint-")
try:
    if MODE in ("headless", "both"):
        headless(work)
    if MODE in ("widget", "both"):
        widget(work)
finally:
    shutil.rmtree(work, ignore_errors=True)
