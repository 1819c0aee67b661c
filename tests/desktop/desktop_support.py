"""What the desktop tests drive the program and the desktop with: an installed copy, the window
system's tools, the tray over D-Bus, screenshots, and a stand-in broker login page."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

BIN, ART = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
MODULE = os.path.join(os.path.dirname(BIN), "halvora-shell.so")  # built beside the program
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(SRC, "tests", "browser", "fixtures")
START_LIMIT = 40  # seconds for a window or a line to appear (WebKit's first start is slow)


def wait_for(check, what, limit=START_LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def thread_stacks(pid):
    """Every thread's stack of a program that stopped making progress, for the failure report."""
    if not shutil.which("gdb"):
        return "(no gdb here to show the program's threads)"
    try:
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 15"],
                           capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return "(gdb did not answer within 60 s)"
    return "threads of %d:\n%s" % (pid, r.stdout[-15000:])


def late_breach(inst, frame, delay):
    """The breach fixture with one frame held back `delay` seconds, written into the install."""
    frames = json.load(open(os.path.join(FIXTURES, "breach.json")))
    frames[frame]["delay"] = delay
    fixture = os.path.join(inst.root, "late-breach.json")
    with open(fixture, "w") as f:
        json.dump(frames, f)
    return fixture


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=30, **kw)


class Install:
    """An installed copy (outside the source tree, so it keeps its data in XDG_CONFIG_HOME)."""

    def __init__(self, opacity=None):
        self.root = tempfile.mkdtemp(prefix="halvora-desktop-")
        os.makedirs(os.path.join(self.root, "bin"))
        os.makedirs(os.path.join(self.root, "share", "halvora"))
        self.bin = os.path.join(self.root, "bin", "halvora")
        shutil.copy2(BIN, self.bin)
        # The desktop shell module goes where the package puts it, relative to the program.
        os.makedirs(os.path.join(self.root, "lib", "halvora"))
        shutil.copy2(MODULE, os.path.join(self.root, "lib", "halvora", "halvora-shell.so"))
        config = open(os.path.join(SRC, "resources", "config.yaml")).read()
        if opacity is not None:
            config = re.sub(r"(?m)^(\s+opacity:) 100$", r"\1 %d" % opacity, config)
        with open(os.path.join(self.root, "share", "halvora", "config.yaml"), "w") as f:
            f.write(config)
        self.home = os.path.join(self.root, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.data = os.path.join(self.config_home, "Halvora")
        os.makedirs(self.config_home)
        self.env = {k: v for k, v in os.environ.items() if k in ("PATH", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "LANG")}
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=self.config_home, LC_ALL="C.UTF-8",
                        XDG_RUNTIME_DIR=os.path.join(self.root, "run"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)

    def start(self, *args, env=None):
        return App(self, list(args), env or self.env)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class App:
    def __init__(self, install, args, env):
        self.log_path = os.path.join(install.root, "stderr-%d.log" % time.monotonic_ns())
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen([install.bin] + args, env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.log_file, start_new_session=True)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, text, limit=START_LIMIT):
        try:
            return wait_for(lambda: text in self.log(), repr(text), limit)
        except AssertionError as e:
            # A program that died says nothing on its own (a fatal signal prints no line): say how it ended.
            ended = self.proc.poll()
            state = thread_stacks(self.proc.pid) if ended is None else (
                "the program had ended: %s" % ("signal %d" % -ended if ended < 0 else "status %d" % ended))
            raise AssertionError("%s in the log:\n%s\n%s" % (e, self.log(), state)) from None

    def window(self):
        def find():
            r = run("xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "^Halvora$")
            ids = r.stdout.split()
            return ids[0] if ids else None
        return wait_for(find, "the widget window\n" + self.log())

    def wait_exit(self, limit=30):
        try:
            return self.proc.wait(timeout=limit)
        finally:
            self.log_file.close()

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log_file.close()


def geometry(win):
    out = run("xwininfo", "-id", win).stdout
    field = lambda name: int(re.search(name + r":\s+(-?\d+)", out).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))


def xprop(win, name):
    return run("xprop", "-id", win, name).stdout


def api(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=15) as r:
        return json.loads(r.read())


def tray_object(pid):
    """(bus name, item path) of the program's indicator on the session bus."""
    names = run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames").stdout
    for name in re.findall(r"'(:[0-9.]+)'", names):
        owner = run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
        if "(uint32 %d,)" % pid not in owner:
            continue
        tree = run("gdbus", "introspect", "--session", "--dest", name, "--object-path", "/", "--recurse").stdout
        for path in re.findall(r"node (/org/ayatana/NotificationItem/[^/\s]+)\s", tree):
            return name, path
    return None


def tray_menu(pid):
    """{label: id} of the indicator's menu entries, as a panel reads them."""
    name, item = tray_object(pid)
    menu = run("gdbus", "call", "--session", "--dest", name, "--object-path", item, "--method",
               "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu").stdout
    path = re.search(r"objectpath '([^']+)'", menu).group(1)
    layout = run("gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
                 "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]").stdout
    entries = {label: int(i) for i, label in re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout)}
    return name, path, entries


def tray_click(pid, label):
    name, path, entries = tray_menu(pid)
    run("gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
        "com.canonical.dbusmenu.Event", str(entries[label]), "clicked", "<0>", "0")


def tray_label(pid):
    """The indicator's label as the session bus shows it (the property a panel reads)."""
    found = tray_object(pid)
    if not found:
        return None
    r = run("gdbus", "call", "--session", "--dest", found[0], "--object-path", found[1], "--method",
            "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "XAyatanaLabel")
    m = re.search(r"<'(.*)'>", r.stdout)
    return m.group(1) if m else None


def screenshot(win, name):
    """The window's pixels as a PNG in the artefact folder (xwd's dump, converted here)."""
    raw = subprocess.run(["xwd", "-silent", "-id", win], capture_output=True, timeout=30).stdout
    h = struct.unpack(">25I", raw[:100])
    header_size, width, height, byte_order, bpp, line, ncolors = h[0], h[4], h[5], h[7], h[11], h[12], h[19]
    if bpp != 32:
        raise AssertionError("unexpected xwd depth %d" % bpp)
    masks = h[14:17]
    pixels = raw[header_size + ncolors * 12:]
    order = "<" if byte_order == 0 else ">"
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    rows = []
    for y in range(height):
        row = bytearray(b"\x00")
        words = struct.unpack_from(order + "%dI" % width, pixels, y * line)
        for p in words:
            row += bytes(((p & m) >> s) & 0xFF for m, s in zip(masks, shifts))
        rows.append(bytes(row))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))
    path = os.path.join(ART, name + ".png")
    with open(path, "wb") as f:
        f.write(png)
    return path


def click(x, y):
    run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")


def other_window():
    """Another program's window, given the focus: (its process, its window id)."""
    proc = subprocess.Popen(["xmessage", "-geometry", "600x400+60+60", "another program"])
    win = wait_for(lambda: run("xdotool", "search", "--onlyvisible", "--class", "Xmessage").stdout.split(),
                   "the other window")[0]
    run("xdotool", "windowactivate", "--sync", win)
    return proc, win


def active_window():
    return run("xdotool", "getactivewindow").stdout.strip()


def close_window(win):
    # The window manager's close (as the trader would), not a kill.
    run("xdotool", "windowactivate", "--sync", win)
    run("xdotool", "key", "alt+F4")


class BrokerLoginPage:
    """A stand-in for the broker's web login on https://127.0.0.1 with a CA made here. It remembers a
    signed-in browser by a cookie; a signed-in page uses its token in an Authorization header, the
    way the broker's web application does."""

    def __init__(self, folder):
        import http.server
        import ssl
        import threading
        self.signed_in = False
        self.requests = []  # (path, cookie header)
        self.tokens = {"fresh": "eyJ" + "f" * 240, "remembered": "eyJ" + "r" * 240}
        self.ca = os.path.join(folder, "ca.pem")
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        ca_key = os.path.join(folder, "ca-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca,
                        "-days", "2", "-subj", "/CN=Halvora desktop test CA"], check=True, capture_output=True)
        csr = os.path.join(folder, "leaf.csr")
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                        "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        ext = os.path.join(folder, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
                        "-out", cert, "-days", "2", "-extfile", ext], check=True, capture_output=True)
        # The system's roots plus the test CA: what the web engine's network process will trust.
        self.bundle = os.path.join(folder, "bundle.pem")
        with open(self.bundle, "w") as f:
            f.write(open("/etc/ssl/certs/ca-certificates.crt").read() + open(self.ca).read())
        page = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                cookie = self.headers.get("Cookie", "")
                page.requests.append((self.path, cookie))
                headers = []
                if self.path != "/login":
                    body = b"{}"
                elif "sid=" in cookie:
                    body = page.token_page(page.tokens["remembered"])
                elif page.signed_in:
                    headers.append(("Set-Cookie", "sid=kept; Max-Age=86400; Path=/; Secure; HttpOnly"))
                    body = page.token_page(page.tokens["fresh"])
                else:
                    body = b"<title>Sign in</title><p>Sign in</p><script>setTimeout(() => location.reload(), 700)</script>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if self.path == "/login" else "application/json")
                self.send_header("Content-Length", str(len(body)))
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.handle_error = lambda *args: None  # a browser that went away mid-answer is no failure
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d/login" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @staticmethod
    def token_page(token):
        return ("<title>Trading</title><script>fetch('/api/me', {headers: {Authorization: 'Bearer %s'}})"
                "</script>" % token).encode()

    def login_loads(self):
        return [c for p, c in self.requests if p == "/login"]

    def close(self):
        self.server.shutdown()


class Skip(Exception):
    """A test this machine cannot run (not a failure of the program)."""


def _private_mount_command():
    return ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-current-user", "--mount"]


def require_private_mounts():
    """The login tests trust the test CA through a private mount; a container without the right to
    make one skips them, with the reason, rather than weakening TLS."""
    probe = subprocess.run(_private_mount_command() + ["sh", "-c", 'mount --bind "$0" "$0"', "/etc/hostname"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        raise Skip("no private mount namespace here (%s)" % probe.stderr.strip())


def start_trusting(inst, page, *args):
    """Starts the program where the system's CA file holds the test CA too (a private mount), with the
    login page pointed at the stand-in: the certificate is checked for real."""
    env = dict(inst.env, HALVORA_LOGIN_URL=page.url, HALVORA_BROKER_HOST="127.0.0.1:1")
    ns = _private_mount_command()
    app = App.__new__(App)
    app.log_path = os.path.join(inst.root, "stderr-%d.log" % time.monotonic_ns())
    app.log_file = open(app.log_path, "w")
    script = 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"'
    app.proc = subprocess.Popen(ns + ["sh", "-c", script, page.bundle, inst.bin] + list(args), env=env,
                                stdout=subprocess.DEVNULL, stderr=app.log_file, start_new_session=True)
    return app


def login_windows(app):
    r = run("xdotool", "search", "--onlyvisible", "--name", "^Sign in to Tradovate$")
    return r.stdout.split()
