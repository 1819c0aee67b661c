"""The tray item as panels meet it over the session bus: its icon, icon folder, title and label for
each state of the dashboard, a panel (StatusNotifier host) that is missing and then appears, and the
Show/Hide entry following the widget whoever shows or hides it. The item's properties, as the bus
shows them, are saved in the artefact folder (tray-item.txt)."""

import json
import os
import shutil
import subprocess
import threading
import time

from desktop_support import (ART, BIN, FIXTURES, Install, free_port, late_breach, run, tray_click, tray_menu, tray_object,
                             wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
NO_HOST = "menu bar unavailable (no status notifier host) — running without it"
INSTALLED = "menu-bar item installed"

# The item's properties read with GLib's own D-Bus client (Debian's python3-gi), printed as JSON.
READ_ITEM = r"""
import json, sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
reply = bus.call_sync(sys.argv[1], sys.argv[2], "org.freedesktop.DBus.Properties", "GetAll",
                      GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None, Gio.DBusCallFlags.NONE, 10000, None)
print(json.dumps(reply.unpack()[0], ensure_ascii=False, default=str))
"""


def gi_python():
    """A python3 with GLib's introspection (python3-gi): Debian's, whatever python runs the tests."""
    for candidate in ("/usr/bin/python3", shutil.which("python3")):
        if candidate and subprocess.run([candidate, "-c", "import gi"], capture_output=True).returncode == 0:
            return candidate
    raise AssertionError("no python3 with gi here (scripts/bootstrap installs python3-gi)")


def item_properties(pid):
    found = wait_for(lambda: tray_object(pid), "the tray item on the session bus")
    r = run(gi_python(), "-c", READ_ITEM, found[0], found[1])
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def wait_item(pid, **wanted):
    """The item's properties once those named hold the values given."""
    last = {}

    def check():
        last.update(item_properties(pid))
        return all(last.get(k) == v for k, v in wanted.items())
    try:
        wait_for(check, "the tray item with %r" % wanted)
    except AssertionError:
        raise AssertionError("the tray item never had %r: %r" % (wanted, last)) from None
    return dict(last)


def install_with_icons():
    """An installed copy with the build's icons under <prefix>/share/icons, as the package lays them out."""
    inst = Install()
    icons = os.path.join(os.path.dirname(BIN), "icons")
    assert os.path.isfile(os.path.join(icons, "hicolor", "scalable", "apps", "halvora-breach.svg")), \
        "no tray icons in %s (build the halvora_icons target)" % icons
    shutil.copytree(icons, os.path.join(inst.root, "share", "icons"))
    return inst


def save_properties(states):
    with open(os.path.join(ART, "tray-item.txt"), "w") as f:
        f.write("The tray item's StatusNotifierItem properties as the session bus shows them.\n")
        for state, props in states:
            f.write("\n[%s]\n" % state)
            for name in sorted(props):
                f.write("%s = %s\n" % (name, props[name]))


def test_tray_item_shows_the_product_icon_and_the_state():
    inst = install_with_icons()
    icons = os.path.join(inst.root, "share", "icons")
    seen = []
    try:
        # Replay: the product icon, the demo label, and the same text as title (panels show it on hover).
        app = inst.start("--app", "--replay", os.path.join(FIXTURES, "empty.json"), "--ui-port", str(free_port()),
                         "--mute")
        try:
            app.window()
            props = wait_item(app.proc.pid, XAyatanaLabel="◇ demo")
            seen.append(("replay (the product's normal icon)", props))
            assert props["IconName"] == "halvora", props
            assert props["IconThemePath"] == icons, props
            assert props["Title"] == "Halvora ◇ demo", props
            assert props["IconAccessibleDesc"] == props["Title"], props
            assert props["Id"] == "halvora" and props["Status"] == "Active", props
            # Whatever the panel draws at, the icons are where the item says.
            for name in ("halvora", "halvora-breach", "halvora-offline"):
                assert os.path.isfile(os.path.join(icons, "hicolor", "scalable", "apps", name + ".svg")), name
                assert os.path.isfile(os.path.join(icons, "hicolor", "22x22", "apps", name + ".png")), name
        finally:
            app.stop()

        # Live without a session: not connected, the greyed icon. Nothing reaches the internet.
        env = dict(inst.env, HALVORA_LOGIN_URL="https://127.0.0.1:1/login", HALVORA_BROKER_HOST="127.0.0.1:1",
                   HALVORA_UPDATE_URL="https://127.0.0.1:1/version.json")
        app = inst.start("--ui-port", str(free_port()), env=env)
        try:
            app.window()
            props = wait_item(app.proc.pid, XAyatanaLabel="◇ Halvora")
            seen.append(("live, not connected", props))
            assert props["IconName"] == "halvora-offline", props
            assert props["Title"] == "◇ Halvora", props
            assert props["IconThemePath"] == icons, props
        finally:
            app.stop()

        # Live, connected, and the day already past its loss limit: the breach icon.
        broker = start_broker(inst.root)
        try:
            host, ca = broker.stdout.readline().split()
            os.makedirs(inst.data, exist_ok=True)
            with open(os.path.join(inst.data, ".env"), "w") as f:
                f.write("TRADOVATE_ACCESS_TOKEN=eyJdesktop.token\n")
            app = inst.start("--ui-port", str(free_port()), "--mute",
                             env=dict(env, HALVORA_BROKER_HOST=host, SSL_CERT_FILE=ca))
            try:
                app.window()
                props = wait_item(app.proc.pid, IconName="halvora-breach")
                seen.append(("live, connected, past the daily loss limit", props))
                assert props["XAyatanaLabel"] == "◆  −$600", props
                assert props["Title"] == "Halvora ◆  −$600", props
                assert props["IconThemePath"] == icons, props
            finally:
                app.stop()
        finally:
            broker.stdin.close()
            broker.wait(timeout=10)
    finally:
        save_properties(seen)
        inst.cleanup()


def start_broker(folder):
    """The fake broker (desktop_broker, built beside the program) with a day lost past its limit."""
    program = os.path.join(os.path.dirname(BIN), "desktop_broker")
    assert os.path.exists(program), "no %s (build the desktop_broker target)" % program
    ca_dir = os.path.join(folder, "broker-ca")
    os.makedirs(ca_dir)
    return subprocess.Popen([program, ca_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


class Watcher:
    """The stand-in panel watcher (fake_status_watcher.py) and what it has said so far."""

    def __init__(self):
        self.proc = subprocess.Popen([gi_python(), os.path.join(HERE, "fake_status_watcher.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(l.strip() for l in self.proc.stdout), daemon=True).start()

    def saw(self, prefix, what):
        return wait_for(lambda: [l for l in list(self.lines) if l.startswith(prefix)], what)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def test_a_missing_panel_is_reported_and_a_later_one_found():
    inst = Install()
    app = inst.start("--app", "--replay", os.path.join(FIXTURES, "empty.json"), "--ui-port", str(free_port()),
                     "--mute")
    watcher = None
    try:
        app.window()
        # The test session has no watcher: said once, at WARNING, and the item is not called installed.
        app.wait_log(NO_HOST)
        wait_for(lambda: tray_object(app.proc.pid), "the tray item on the session bus")
        assert INSTALLED not in app.log(), app.log()

        # A panel's watcher appears, still without a host: the item registers with it, and is asked
        # about, but there is still nothing that shows it.
        watcher = Watcher()
        watcher.saw("owned", "the stand-in watcher")
        items = watcher.saw("item ", "the item registering with the watcher")
        watcher.saw("asked IsStatusNotifierHostRegistered", "the program asking for a host")
        assert items[0].split()[1] == tray_object(app.proc.pid)[0], items
        time.sleep(0.5)  # its answer (no host) has reached the program
        assert INSTALLED not in app.log(), app.log()

        # Its host registers: now the item is shown, and the log says so.
        watcher.send("host")
        app.wait_log(INSTALLED)
        lines = app.log().splitlines()
        warned = [l for l in lines if NO_HOST in l]
        assert len(warned) == 1 and " WARNING " in warned[0], lines
        assert len([l for l in lines if INSTALLED in l]) == 1, lines
    finally:
        if watcher:
            watcher.close()
        app.stop()
        inst.cleanup()


def test_show_hide_entry_follows_a_breach_bringing_the_widget_back():
    inst = Install()
    # The losing exit comes late enough for the widget to be hidden first.
    fixture = late_breach(inst, 4, 20)
    app = inst.start("--app", "--replay", fixture, "--ui-port", str(free_port()), "--mute")
    try:
        app.window()
        wait_for(lambda: tray_object(app.proc.pid) and "Hide Halvora" in tray_menu(app.proc.pid)[2], "the tray menu")
        visible = lambda: run("xdotool", "search", "--onlyvisible", "--pid", str(app.proc.pid), "--name",
                              "^Halvora$").stdout.split()
        tray_click(app.proc.pid, "Hide Halvora")
        wait_for(lambda: not visible(), "the widget hidden", 10)
        # The menu reaches the bus a moment after the change.
        wait_for(lambda: "Show Halvora" in tray_menu(app.proc.pid)[2], "the entry reading Show Halvora", 10)
        # The breach brings the widget forward through the page's bridge, not through the tray.
        wait_for(visible, "the widget brought back by the breach", 60)
        wait_for(lambda: "Hide Halvora" in tray_menu(app.proc.pid)[2], "the entry reading Hide Halvora again", 10)
        # And the entry still works from there.
        tray_click(app.proc.pid, "Hide Halvora")
        wait_for(lambda: not visible(), "the widget hidden again", 10)
        wait_for(lambda: "Show Halvora" in tray_menu(app.proc.pid)[2], "the entry reading Show Halvora", 10)
    finally:
        app.stop()
        inst.cleanup()
