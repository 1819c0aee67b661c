"""The widget window itself: a page process that dies is replaced, the window's identity (class and
icon), the page's hide control and Ctrl+Q, and one widget per user however often it is launched."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time

from desktop_support import (FIXTURES, SRC, Install, active_window, click, free_port, geometry, late_breach,
                             other_window, run, screenshot, wait_for, xprop)

HIDE_CONTROL = (20, 22)  # the page's hide control, from the window's top-left corner


def page_processes(pid):
    """The web engine's page processes started by the program."""
    found = []
    for child in run("pgrep", "-P", str(pid)).stdout.split():
        try:
            with open("/proc/%s/comm" % child) as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(int(child))
        except FileNotFoundError:
            pass
    return found


def pixels(win, left, top, right, bottom):
    """The raw pixels of a part of the window (xwd's dump, rows top..bottom, columns left..right)."""
    raw = subprocess.run(["xwd", "-silent", "-id", win], capture_output=True, timeout=30).stdout
    if len(raw) < 100:
        return None  # the window is not viewable at this moment
    h = struct.unpack(">25I", raw[:100])
    header_size, width, height, bpp, line, ncolors = h[0], h[4], h[5], h[11], h[12], h[19]
    assert bpp == 32, bpp
    body = raw[header_size + ncolors * 12:]
    right, bottom = min(right, width), min(bottom, height)
    return b"".join(body[y * line + left * 4:y * line + right * 4] for y in range(top, bottom))


def clock_moves(win):
    """Whether the rail's clock changes within a little over a second. The part looked at holds the
    clock and the badges, not the connection dot's pulse, so a still page never counts as moving."""
    w = geometry(win)[2]
    part = lambda: pixels(win, 150, 8, w - 90, 40)
    before = part()
    time.sleep(1.2)
    after = part()
    return before is not None and after is not None and after != before


def use_hide_control(app, win, says):
    """Clicks the page's hide control once the page shows it, until the program says `says` (a click
    while the page is still being loaded again after setup is lost with it)."""
    def drawn():
        part = pixels(win, HIDE_CONTROL[0] - 8, HIDE_CONTROL[1] - 8, HIDE_CONTROL[0] + 8, HIDE_CONTROL[1] + 8)
        return part is not None and max(part) > 120  # the light dash on the dark rail
    for _ in range(3):
        wait_for(drawn, "the hide control on the page", 20)
        x, y, _, _ = geometry(win)
        click(x + HIDE_CONTROL[0], y + HIDE_CONTROL[1])
        try:
            return wait_for(lambda: says in app.log(), repr(says), 5)
        except AssertionError:
            pass
    raise AssertionError("the hide control never answered:\n" + app.log())


def visible_widgets(pid=None):
    args = ["xdotool", "search", "--onlyvisible"] + (["--pid", str(pid)] if pid else []) + ["--name", "^Halvora$"]
    return run(*args).stdout.split()


def test_a_killed_page_process_is_replaced():
    inst = Install()
    # The breach comes long after the start, so that it reaches a page loaded after the kill; until
    # then the replay's clock is the wall clock and ticks.
    fixture = late_breach(inst, 0, 45)
    app = inst.start("--app", "--replay", fixture, "--ui-port", str(free_port()), "--mute")
    other = None
    try:
        win = app.window()
        app.wait_log("menu bar unavailable (no status notifier host)")
        wait_for(lambda: clock_moves(win), "the clock ticking before the kill", 20)
        other, other_win = other_window()
        assert active_window() == other_win

        pages = page_processes(app.proc.pid)
        assert len(pages) == 1, pages
        os.kill(pages[0], signal.SIGKILL)
        app.wait_log("WARNING page process crashed — reloading the dashboard page\n", 10)
        assert "WARNING page process crashed" in app.log()
        # The dashboard page is back and alive: its clock moves again.
        wait_for(lambda: clock_moves(win), "the clock moving again after the kill", 5)
        app.wait_log("dashboard page back after its page process ended", 5)
        assert page_processes(app.proc.pid) not in ([], pages)
        screenshot(win, "after-page-kill")

        # Dying again within the minute waits before the next reload; meanwhile the widget says it is
        # not connected instead of showing the last figures.
        os.kill(page_processes(app.proc.pid)[0], signal.SIGKILL)
        app.wait_log("WARNING page process crashed again within a minute — reloading the dashboard page in 1 s", 10)
        screenshot(win, "page-restarting")
        wait_for(lambda: app.log().count("dashboard page back after its page process ended") == 2,
                 "the page back after the second kill")
        wait_for(lambda: clock_moves(win), "the clock moving after the second kill", 10)

        # The reloaded page still has the bridge: the breach brings the widget forward.
        wait_for(lambda: active_window() == win, "the widget in front on the breach", 60)
        time.sleep(1.0)
        screenshot(win, "breach-after-page-kill")
    finally:
        if other:
            other.kill()
            other.wait()
        app.stop()
        inst.cleanup()


def test_window_identity_hide_control_and_ctrl_q():
    inst = Install()
    # As the package ships it, beside the program; the icon theme here has no "halvora".
    shutil.copy(os.path.join(SRC, "resources", "halvora.svg"), os.path.join(inst.root, "share", "halvora"))
    # Started under another name: the window class is the product's all the same.
    link = os.path.join(inst.root, "bin", "halvora-nightly")
    os.symlink(inst.bin, link)
    inst.bin = link
    app = inst.start("--app", "--replay", os.path.join(FIXTURES, "empty.json"), "--ui-port", str(free_port()),
                     "--mute")
    try:
        win = app.window()
        assert xprop(win, "WM_CLASS").strip() == 'WM_CLASS(STRING) = "halvora", "Halvora"', xprop(win, "WM_CLASS")
        icon = xprop(win, "_NET_WM_ICON")
        assert "Icon (16 x 16)" in icon and "Icon (128 x 128)" in icon, icon[:300]
        app.wait_log("native drag installed")

        # No panel draws a tray item on this desktop: the hide control minimizes rather than hides.
        use_hide_control(app, win, "widget minimized (no menu-bar item to hide it in)")
        wait_for(lambda: "Iconic" in xprop(win, "WM_STATE"), "the widget iconified", 10)
        assert "_NET_WM_STATE_HIDDEN" in xprop(win, "_NET_WM_STATE"), xprop(win, "_NET_WM_STATE")

        run("xdotool", "windowactivate", "--sync", win)
        wait_for(lambda: "Normal" in xprop(win, "WM_STATE"), "the widget back", 10)
        wait_for(lambda: active_window() == win, "the widget focused", 10)
        run("xdotool", "key", "--clearmodifiers", "ctrl+q")
        assert app.wait_exit(20) == 0, app.log()
        assert "Ctrl+Q in the widget — quitting" in app.log()
    finally:
        app.stop()
        inst.cleanup()


def test_hidden_to_the_tray_and_shown_by_a_second_launch():
    watcher = StatusNotifierWatcher()  # a panel that draws tray items
    inst = Install()
    first = inst.start("--app", "--replay", os.path.join(FIXTURES, "empty.json"), "--ui-port", str(free_port()),
                       "--mute")
    try:
        win = first.window()
        first.wait_log("native drag installed")
        use_hide_control(first, win, "widget hidden — show it again from the menu-bar item")
        wait_for(lambda: "IsUnMapped" in run("xwininfo", "-id", win).stdout, "the widget unmapped", 10)

        # Another port, even another mode: still the one widget of this user.
        port = free_port()
        second = inst.start("--app", "--ui-port", str(port))
        assert second.wait_exit(30) == 0, second.log()
        assert "Halvora is already running — showing its widget" in second.log(), second.log()
        assert "dashboard" not in second.log(), second.log()
        with socket.socket() as s:
            assert s.connect_ex(("127.0.0.1", port)) != 0, "the second launch bound its port"

        wait_for(lambda: visible_widgets(first.proc.pid) == [win], "the first widget shown again", 10)
        wait_for(lambda: active_window() == win, "the first widget raised", 10)
        assert visible_widgets() == [win], visible_widgets()
        first.wait_log("a second launch asked for the widget — showing it")
    finally:
        first.stop()
        inst.cleanup()
        watcher.close()


class StatusNotifierWatcher:
    """A panel's tray host as the session bus shows it: owns org.kde.StatusNotifierWatcher, says a
    host is registered and accepts every item. Speaks the bus's wire protocol itself (no D-Bus module
    for Python here); only what a tray item and the program ask of a watcher."""

    NAME = "org.kde.StatusNotifierWatcher"

    def __init__(self):
        import threading
        address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        params = dict(p.split("=", 1) for p in address.split(":", 1)[1].split(",") if "=" in p)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(params["path"] if "path" in params else "\0" + params["abstract"])
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        assert self._line().startswith(b"OK"), "the bus refused the test's watcher"
        self.sock.sendall(b"BEGIN\r\n")
        self.buf, self.serial, self.running = b"", 0, True
        self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "", b"")
        name = self.NAME.encode()
        self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName", "su",
                   struct.pack("<I", len(name)) + name + b"\0" + b"\0" * self._pad(len(name) + 5, 4) +
                   struct.pack("<I", 4))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        wait_for(lambda: name_owned(self.NAME), "the test's watcher on the bus", 10)

    def close(self):
        self.running = False
        self.sock.close()

    @staticmethod
    def _pad(n, align):
        return (-n) % align

    def _line(self):
        data = b""
        while not data.endswith(b"\r\n"):
            data += self.sock.recv(1)
        return data

    def _message(self, kind, fields, signature, body, flags=0):
        self.serial += 1
        out = b""
        for code, sig, value in fields + ([(8, "g", signature)] if signature else []):
            out += b"\0" * self._pad(len(out), 8) + bytes([code, 1]) + sig.encode() + b"\0"
            if sig == "u":
                out += b"\0" * self._pad(len(out), 4) + struct.pack("<I", value)
            elif sig == "g":
                out += bytes([len(value)]) + value.encode() + b"\0"
            else:  # s, o
                out += b"\0" * self._pad(len(out), 4) + struct.pack("<I", len(value)) + value.encode() + b"\0"
        head = b"l" + bytes([kind, flags, 1]) + struct.pack("<III", len(body), self.serial, len(out))
        head += out
        head += b"\0" * self._pad(len(head), 8)
        self.sock.sendall(head + body)

    def _call(self, dest, path, iface, member, signature, body):
        self._message(1, [(1, "o", path), (2, "s", iface), (3, "s", member), (6, "s", dest)], signature, body)

    def _read_message(self):
        while True:
            if len(self.buf) >= 16:
                body_len, serial, fields_len = struct.unpack_from("<III", self.buf, 4)
                start = 16 + fields_len + self._pad(16 + fields_len, 8)
                if len(self.buf) >= start + body_len:
                    msg = self.buf[:start + body_len]
                    self.buf = self.buf[start + body_len:]
                    return msg
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def _fields(self, msg):
        fields, at, end = {}, 16, 16 + struct.unpack_from("<I", msg, 12)[0]
        while at < end:
            at += self._pad(at, 8)
            code, sig_len = msg[at], msg[at + 1]
            sig = msg[at + 2:at + 2 + sig_len].decode()
            at += 3 + sig_len
            if sig == "u":
                at += self._pad(at, 4)
                fields[code] = struct.unpack_from("<I", msg, at)[0]
                at += 4
            elif sig == "g":
                n = msg[at]
                fields[code] = msg[at + 1:at + 1 + n].decode()
                at += n + 2
            else:
                at += self._pad(at, 4)
                n = struct.unpack_from("<I", msg, at)[0]
                fields[code] = msg[at + 4:at + 4 + n].decode()
                at += n + 5
        return fields

    def _serve(self):
        try:
            while self.running:
                msg = self._read_message()
                kind, flags, serial = msg[1], msg[2], struct.unpack_from("<I", msg, 8)[0]
                fields = self._fields(msg)
                if kind != 1 or flags & 1:  # only method calls that want an answer
                    continue
                reply = [(5, "u", serial), (6, "s", fields.get(7, ""))]
                if fields.get(3) == "Get":
                    fields_len = struct.unpack_from("<I", msg, 12)[0]
                    body = msg[16 + fields_len + self._pad(16 + fields_len, 8):]
                    n = struct.unpack_from("<I", body, 0)[0]
                    at = 4 + n + 1
                    at += self._pad(at, 4)
                    prop = body[at + 4:at + 4 + struct.unpack_from("<I", body, at)[0]].decode()
                    if prop == "ProtocolVersion":
                        value = b"\x01i\0\0" + struct.pack("<i", 0)
                    elif prop == "RegisteredStatusNotifierItems":
                        value = b"\x02as\0" + struct.pack("<I", 0)
                    else:  # IsStatusNotifierHostRegistered: a panel draws the items
                        value = b"\x01b\0\0" + struct.pack("<I", 1)
                    self._message(2, reply, "v", value)
                else:
                    self._message(2, reply, "", b"")
        except (EOFError, OSError):
            pass


def name_owned(name):
    r = run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
            "--method", "org.freedesktop.DBus.NameHasOwner", name)
    return "true" in r.stdout
