#!/usr/bin/env python3
"""The real halvora binary on a real (virtual) desktop: the floating widget's window properties,
drag, resize, collapse, remembered geometry, bridge calls from the page, the tray item over D-Bus,
start at login, the login window with its remembered web session and sign-out, and the ways the
program ends. Run by run.sh, which provides the X server, the window manager and the bus.
Screenshots of the widget are left in the artefact folder."""

import glob
import importlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import traceback

from desktop_support import (FIXTURES, BrokerLoginPage, Install, Skip, active_window, api, click, close_window,
                             free_port, geometry, late_breach, login_windows, other_window, require_private_mounts,
                             run, screenshot, start_trusting, tray_click, tray_label, tray_menu, wait_for, xprop)

# ---- the tests ----

CHEVRON_FROM_RIGHT, CHEVRON_Y = 42, 21  # the page's collapse button, inside the gear zone


def test_widget_window_drag_collapse_and_restart():
    inst = Install(opacity=60)
    port = free_port()
    fixture = os.path.join(FIXTURES, "empty.json")
    app = inst.start("--app", "--replay", fixture, "--ui-port", str(port), "--mute")
    try:
        win = app.window()
        app.wait_log("widget open (430x680, always on top) — drag the top bar to move it")
        assert geometry(win) == (80, 80, 430, 680), geometry(win)
        assert "_NET_WM_STATE_ABOVE" in xprop(win, "_NET_WM_STATE"), xprop(win, "_NET_WM_STATE")
        # Motif hints: flags say decorations are given, and the decorations are none.
        hints = xprop(win, "_MOTIF_WM_HINTS")
        assert re.search(r"= 0x2, 0x0, 0x0", hints), hints
        assert "program specified minimum size: 300 by 420" in xprop(win, "WM_NORMAL_HINTS")
        # The page puts the saved transparency back through the bridge.
        wait_for(lambda: "= %d" % int(0.6 * 0xFFFFFFFF) in xprop(win, "_NET_WM_WINDOW_OPACITY"),
                 "opacity 60 % from the page")
        # The replay state reaches the tray even though it was handed over once, maybe before the tray existed.
        # (This session has no panel to show it: the item is there on the bus all the same.)
        app.wait_log("menu bar unavailable (no status notifier host)")
        wait_for(lambda: tray_label(app.proc.pid) == "◇ demo", "the tray label ◇ demo")
        time.sleep(1.5)  # let the page paint before the picture
        screenshot(win, "widget-expanded")

        # Drag by the top bar; the new place is saved once it settles.
        x, y, w, h = geometry(win)
        run("xdotool", "mousemove", "--sync", str(x + 200), str(y + 20), "mousedown", "1")
        for step in range(1, 11):
            run("xdotool", "mousemove", "--sync", str(x + 200 + 10 * step), str(y + 20 + 5 * step))
        run("xdotool", "mouseup", "1")
        wait_for(lambda: geometry(win)[:2] == (x + 100, y + 50), "the widget to follow the drag", 10)
        saved_file = os.path.join(inst.data, "window.json")
        wait_for(lambda: os.path.exists(saved_file) and json.load(open(saved_file)) ==
                 {"x": x + 100, "y": y + 50, "w": 430, "h": 680}, "window.json after the drag", 10)
        assert list(json.load(open(saved_file)).keys()) == ["x", "y", "w", "h"]

        # Collapse from the page's chevron: the top edge stays, the bar is never saved.
        x, y, w, h = geometry(win)
        click(x + w - CHEVRON_FROM_RIGHT, y + CHEVRON_Y)
        wait_for(lambda: geometry(win) == (x, y, w, 54), "the collapsed bar", 10)
        time.sleep(1.0)
        screenshot(win, "widget-collapsed")
        assert json.load(open(saved_file))["h"] == 680
        click(x + w - CHEVRON_FROM_RIGHT, y + CHEVRON_Y)
        wait_for(lambda: geometry(win) == (x, y, w, 680), "the expanded widget", 10)

        # Frameless, yet resizable from its edges (and never below the minimum).
        x, y, w, h = geometry(win)
        run("xdotool", "mousemove", "--sync", str(x + w - 2), str(y + 300), "mousedown", "1")
        for step in range(1, 6):
            run("xdotool", "mousemove", "--sync", str(x + w - 2 + 10 * step), str(y + 300))
        run("xdotool", "mouseup", "1")
        wait_for(lambda: geometry(win) == (x, y, w + 50, h), "the widget 50 px wider", 10)
        run("xdotool", "mousemove", "--sync", str(x + w + 48), str(y + 300), "mousedown", "1")
        for step in range(1, 11):
            run("xdotool", "mousemove", "--sync", str(x + w + 48 - 40 * step), str(y + 300))
        run("xdotool", "mouseup", "1")
        wait_for(lambda: geometry(win) == (x, y, 300, h), "the widget at its minimum width", 10)
        wait_for(lambda: json.load(open(saved_file))["w"] == 300, "the new width saved", 10)

        # The start-at-login switch writes a valid desktop entry starting this very copy.
        assert api(port, "/api/autostart", {"enabled": True}) == {"ok": True, "enabled": True}
        entry = os.path.join(inst.config_home, "autostart", "halvora.desktop")
        text = open(entry).read()
        assert "\nExec=%s --widget\n" % inst.bin in text, text
        v = run("desktop-file-validate", entry)
        assert v.returncode == 0 and v.stdout.strip() == "", v.stdout + v.stderr
        assert api(port, "/api/autostart", {"enabled": False}) == {"ok": True, "enabled": False}
        assert not os.path.exists(entry)

        # Closing the widget ends the program.
        close_window(win)
        assert app.wait_exit(20) == 0, app.log()
    finally:
        app.stop()

    # The next start comes back where the widget was left.
    app = inst.start("--app", "--replay", fixture, "--ui-port", str(port), "--mute")
    try:
        win = app.window()
        app.wait_log("restored window position (%d, %d)" % (x, y))
        app.wait_log("widget open (300x680, always on top)")
        wait_for(lambda: geometry(win) == (x, y, 300, 680), "the restored frame (%d, %d)" % (x, y), 10)
    finally:
        app.stop()
        inst.cleanup()


def test_unreadable_geometry_is_ignored():
    for text in ('{"x": null, "y": 0, "w": 430, "h": 680}', '{"x": 0, "y": 0, "w": 1e308, "h": 680}', '"text"'):
        inst = Install()
        os.makedirs(inst.data)
        with open(os.path.join(inst.data, "window.json"), "w") as f:
            f.write(text)
        app = inst.start("--app", "--replay", os.path.join(FIXTURES, "empty.json"), "--ui-port", str(free_port()),
                         "--mute")
        try:
            win = app.window()
            app.wait_log("could not read saved window geometry: ")
            assert geometry(win) == (80, 80, 430, 680), (text, geometry(win))
            # Said once, at WARNING, where a trader without -v sees it.
            said = [l for l in app.log().splitlines() if "could not read saved window geometry: " in l]
            assert len(said) == 1 and " WARNING " in said[0], said
        finally:
            app.stop()
            inst.cleanup()


def test_breach_brings_the_widget_forward():
    inst = Install()
    # A stand-in xdg-open that notes what it was asked to open.
    fake = os.path.join(inst.root, "fakebin")
    os.makedirs(fake)
    with open(os.path.join(fake, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' % os.path.join(inst.root, "opened"))
    os.chmod(os.path.join(fake, "xdg-open"), 0o755)
    inst.env["PATH"] = fake + os.pathsep + inst.env["PATH"]
    # The losing exit comes a while after the start, once another window has taken the focus.
    fixture = late_breach(inst, 4, 12)
    app = inst.start("--app", "--replay", fixture, "--ui-port", str(free_port()), "--mute")
    other = None
    try:
        win = app.window()
        app.wait_log("menu bar unavailable (no status notifier host)")
        other, other_win = other_window()
        assert active_window() == other_win
        wait_for(lambda: active_window() == win, "the widget in front on the breach", 30)
        time.sleep(1.0)
        screenshot(win, "widget-breach")

        # The tray menu: hide and show the widget, open the rules file, quit.
        visible = lambda: run("xdotool", "search", "--onlyvisible", "--pid", str(app.proc.pid), "--name",
                              "^Halvora$").stdout.split()
        assert set(tray_menu(app.proc.pid)[2]) == {"Hide Halvora", "Edit rules…", "Quit Halvora"}
        tray_click(app.proc.pid, "Hide Halvora")
        wait_for(lambda: not visible(), "the widget hidden", 10)
        assert "Show Halvora" in tray_menu(app.proc.pid)[2]
        tray_click(app.proc.pid, "Show Halvora")
        wait_for(visible, "the widget shown again", 10)
        assert "Hide Halvora" in tray_menu(app.proc.pid)[2]
        tray_click(app.proc.pid, "Edit rules…")
        opened = os.path.join(inst.root, "opened")
        wait_for(lambda: os.path.exists(opened), "the rules file handed to xdg-open", 10)
        assert open(opened).read() == "file://%s\n" % os.path.join(inst.data, "config.yaml"), open(opened).read()
        tray_click(app.proc.pid, "Quit Halvora")
        assert app.wait_exit(20) == 0, app.log()
    finally:
        if other:
            other.kill()
            other.wait()
        app.stop()
        inst.cleanup()


def test_a_daemon_that_cannot_start_ends_the_widget():
    inst = Install()
    try:
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            app = inst.start("--app", "--replay", os.path.join(FIXTURES, "empty.json"), "--ui-port", str(port))
            assert app.wait_exit(60) == 1, app.log()
            lines = app.log().splitlines()
            assert any(l.startswith("could not start the dashboard on port %d: " % port) for l in lines), lines
            assert "Is Halvora already running? Quit it, or pass --ui-port <other>." in lines, lines
        bad = os.path.join(inst.root, "bad.json")
        with open(bad, "w") as f:
            f.write("{ not a fixture")
        app = inst.start("--app", "--replay", bad, "--ui-port", str(free_port()))
        assert app.wait_exit(60) == 1, app.log()
    finally:
        inst.cleanup()


def test_without_a_display():
    inst = Install()
    try:
        env = {k: v for k, v in inst.env.items() if k != "DISPLAY"}
        app = inst.start("--app", "--replay", os.path.join(FIXTURES, "empty.json"), "--ui-port", str(free_port()), env=env)
        assert app.wait_exit(30) == 1
        assert "the floating widget needs a graphical desktop" in app.log(), app.log()
        # An installed copy started without arguments still watches, from the foreground.
        port = free_port()
        app = inst.start("--ui-port", str(port), env=env)
        try:
            app.wait_log("no display for the floating widget — running in the foreground")
            wait_for(lambda: "dashboard at" in app.log(), "the dashboard")
            os.killpg(app.proc.pid, signal.SIGINT)
            assert app.wait_exit(30) == 0
            assert app.log().endswith("\nKestrin stopped.\n"), app.log()
        finally:
            app.stop()
    finally:
        inst.cleanup()


def test_login_window_capture_cookies_and_sign_out():
    require_private_mounts()
    inst = Install()
    page = BrokerLoginPage(inst.root)
    port = free_port()
    try:
        # First run: no web session, so the silent re-capture gives way to a visible login, where the
        # trader signs in; the token the page uses goes to the dashboard and the window closes.
        app = start_trusting(inst, page, "--ui-port", str(port))
        try:
            app.window()
            webview = os.path.join(inst.data, "webview")
            assert os.stat(webview).st_mode & 0o777 == 0o700, oct(os.stat(webview).st_mode)
            wait_for(lambda: tray_label(app.proc.pid) == "◇ Halvora", "the tray label ◇ Halvora")
            app.wait_log("silent Tradovate re-capture started (hidden)")
            assert not login_windows(app), "the silent re-capture shows nothing"
            app.wait_log("silent re-capture didn't complete — opening a visible login")
            wait_for(lambda: login_windows(app), "the visible login window")
            assert app.log().count("embedded Tradovate login window opened") == 1
            page.signed_in = True
            app.wait_log("embedded login captured a token — going live, closing window")
            wait_for(lambda: not login_windows(app), "the login window to close", 10)
            assert "HALVORA_LOGIN_URL is set" in app.log()
        finally:
            app.stop()
        assert page.tokens["fresh"] in open(os.path.join(inst.data, ".env")).read()
        assert page.tokens["fresh"][:20] not in app.log(), "no token in the log"

        # Second run without a saved token: the remembered web session signs in with nothing shown.
        os.remove(os.path.join(inst.data, ".env"))
        page.signed_in = False
        loads_before = len(page.login_loads())
        app = start_trusting(inst, page, "--ui-port", str(port))
        try:
            app.window()
            app.wait_log("embedded login captured a token — going live, closing window")
            assert "sid=kept" in page.login_loads()[loads_before], page.login_loads()[loads_before:]
            time.sleep(9)  # past the reveal delay
            assert not login_windows(app) and "opening a visible login" not in app.log(), app.log()
            # Signing out forgets the web session, now and for the next start.
            answer = api(port, "/api/logout", {})
            assert answer == {"ok": True, "session_cleared": True}, answer
            app.wait_log("cleared live web session (cookies/local storage)")
            app.wait_log("removed persisted web session at %s" % os.path.join(inst.data, "webview"))
            # An interrupt stops the daemon in order and ends the widget with it.
            os.kill(app.proc.pid, signal.SIGTERM)
            assert app.wait_exit(30) == 0, app.log()
            assert app.log().endswith("\nKestrin stopped.\n"), app.log()[-300:]
        finally:
            app.stop()

        loads_before = len(page.login_loads())
        app = start_trusting(inst, page, "--ui-port", str(port))
        try:
            app.window()
            wait_for(lambda: len(page.login_loads()) > loads_before, "the login page")
            assert "sid=" not in page.login_loads()[loads_before]
            app.wait_log("silent re-capture didn't complete — opening a visible login")
            # Closing the widget with a login window open ends the program, login window and all.
            wait_for(lambda: login_windows(app), "the visible login window")
            close_window(app.window())
            assert app.wait_exit(20) == 0, app.log()
        finally:
            app.stop()
    finally:
        page.close()
        inst.cleanup()


def all_tests():
    """This file's tests, then those of every *_tests.py beside it (one file per area)."""
    here = os.path.dirname(os.path.abspath(__file__))
    found = [(n, f) for n, f in globals().items() if n.startswith("test_") and callable(f)]
    for file in sorted(glob.glob(os.path.join(here, "*_tests.py"))):
        module = importlib.import_module(os.path.splitext(os.path.basename(file))[0])
        found += [(n, f) for n, f in vars(module).items() if n.startswith("test_") and callable(f)]
    return found


def main():
    only = os.environ.get("DESKTOP_TEST")
    failed = []
    for name, fn in all_tests():
        if only and only not in name:
            continue
        # A desktop under a loaded machine can miss a deadline once: the first failure is printed in
        # full (with the program's threads) and the test runs again; only a second failure fails.
        for attempt in (1, 2):
            started = time.monotonic()
            try:
                fn()
                print("PASS %s (%.1fs)%s" % (name, time.monotonic() - started,
                                             " on the second try" if attempt == 2 else ""), flush=True)
                break
            except Skip as why:
                print("SKIP %s: %s" % (name, why), flush=True)
                break
            except Exception:
                print("FAIL %s%s\n%s" % (name, " (trying once more)" if attempt == 1 else "",
                                         traceback.format_exc()), flush=True)
                if attempt == 2:
                    failed.append(name)
    print("%d failed" % len(failed) if failed else "all desktop tests passed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
