"""Measures the widget's process tree against Chromium --app on the same page (see widget_memory.sh)."""
import os, re, shutil, signal, socket, subprocess, sys, tempfile, time

BIN, SRC = sys.argv[1], sys.argv[2]
IDLE = float(os.environ.get("SECONDS_IDLE", "30"))
TICK = os.sysconf("SC_CLK_TCK")


def tree(root):
    """root and every descendant, from /proc."""
    children = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                ppid = int(open("/proc/%s/stat" % p).read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(p))
            except OSError:
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            for line in open("/proc/%d/smaps_rollup" % pid):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
            total += int(f[11]) + int(f[12])
        except OSError:
            pass
    return total


def names(pids):
    out = []
    for pid in pids:
        try:
            out.append(open("/proc/%d/comm" % pid).read().strip())
        except OSError:
            pass
    return sorted(set(out))


def sh(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def widget_window(pid):
    """The widget's top-level X window: the tallest visible window the process tree owns."""
    best = None
    for p in tree(pid):
        for win in sh("xdotool", "search", "--onlyvisible", "--pid", str(p)).split():
            g = geometry(win)
            if g and (best is None or g[3] > best[1][3]):
                best = (win, g)
    return best


def geometry(win):
    out = sh("xwininfo", "-id", win)
    try:
        field = lambda name: int(re.search(name + r":\s+(-?\d+)", out).group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))
    except AttributeError:
        return None


def tray_click(pid, label):
    """Clicks an entry of the program's tray menu over the session bus, as a panel would."""
    bus = ["gdbus", "call", "--session"]
    names = sh(*bus, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
               "--method", "org.freedesktop.DBus.ListNames")
    for name in re.findall(r"'(:[0-9.]+)'", names):
        owner = sh(*bus, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                   "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if "(uint32 %d,)" % pid not in owner:
            continue
        nodes = sh("gdbus", "introspect", "--session", "--dest", name, "--object-path", "/", "--recurse")
        for item in re.findall(r"node (/org/ayatana/NotificationItem/[^/\s]+)\s", nodes):
            menu = sh(*bus, "--dest", name, "--object-path", item, "--method", "org.freedesktop.DBus.Properties.Get",
                      "org.kde.StatusNotifierItem", "Menu")
            path = re.search(r"objectpath '([^']+)'", menu).group(1)
            layout = sh(*bus, "--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.GetLayout",
                        "--", "0", "-1", "[]")
            entries = {lab: i for i, lab in re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout)}
            sh(*bus, "--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.Event",
               entries[label], "clicked", "<0>", "0")
            return True
    return False


def cpu_share(pid, seconds):
    """The process tree's CPU over `seconds`, in per cent of one core, and the busiest members."""
    pids = tree(pid)
    before = {p: cpu_ticks([p]) for p in pids}
    time.sleep(seconds)
    after = {p: cpu_ticks([p]) for p in tree(pid)}
    per = {p: after[p] - before.get(p, 0) for p in after}
    total = 100.0 * sum(per.values()) / TICK / seconds
    parts = ", ".join("%s %.2f" % (names([p])[0] if names([p]) else p, 100.0 * t / TICK / seconds)
                      for p, t in sorted(per.items(), key=lambda kv: -kv[1])[:3])
    return total, parts


root = tempfile.mkdtemp(prefix="halvora-bench-")
os.makedirs(root + "/bin"); os.makedirs(root + "/share/halvora"); os.makedirs(root + "/home/.config")
shutil.copy2(BIN, root + "/bin/halvora")
module = os.path.join(os.path.dirname(BIN), "halvora-shell.so")  # the desktop shell, where the package puts it
if os.path.exists(module):
    os.makedirs(root + "/lib/halvora"); shutil.copy2(module, root + "/lib/halvora/halvora-shell.so")
shutil.copy2(SRC + "/resources/config.yaml", root + "/share/halvora/config.yaml")
env = dict(os.environ, HOME=root + "/home", XDG_CONFIG_HOME=root + "/home/.config")
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
widget = subprocess.Popen([root + "/bin/halvora", "--app", "--mute", "--replay", SRC + "/resources/demo_day.json",
                           "--speed", "1e9", "--ui-port", str(port)], env=env, stderr=subprocess.DEVNULL,
                          start_new_session=True)
chrome = None
try:
    time.sleep(15)  # window up, page loaded, replay played
    visible, visible_parts = cpu_share(widget.pid, IDLE)
    widget_pss = pss_kib(tree(widget.pid))
    collapsed = hidden = None
    found = widget_window(widget.pid)
    if found:
        win, (x, y, w, h) = found
        # The demo day ends past its loss limit, so the day-over screen covers the widget (a breach also
        # keeps it expanded): acknowledge it ("I'm done for today", centred, somewhere below the middle),
        # then collapse with the page's chevron, left of the gear at the rail's right end.
        for dy in range(h // 2 - 40, h // 2 + 160, 12):
            sh("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + dy), "click", "1")
        time.sleep(1)
        sh("xdotool", "mousemove", "--sync", str(x + w - 42), str(y + 21), "click", "1")
        time.sleep(3)
        if geometry(win)[3] < h:
            collapsed, collapsed_parts = cpu_share(widget.pid, IDLE)
            sh("xdotool", "mousemove", "--sync", str(x + w - 42), str(y + 21), "click", "1")
            time.sleep(3)
        if tray_click(widget.pid, "Hide Halvora"):
            time.sleep(3)
            hidden, hidden_parts = cpu_share(widget.pid, IDLE)
            tray_click(widget.pid, "Show Halvora")
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []  # Chromium refuses to run as root otherwise
    chrome = subprocess.Popen(["chromium"] + sandbox + ["--no-first-run", "--no-default-browser-check", "--disable-extensions",
                               "--user-data-dir=" + root + "/chromium", "--window-size=430,680",
                               "--app=http://127.0.0.1:%d/?compact" % port], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(15)
    chrome_cpu, chrome_parts = cpu_share(chrome.pid, IDLE)
    chrome_pss = pss_kib(tree(chrome.pid))
    print("widget tree (%s): %.1f MiB PSS" % (", ".join(names(tree(widget.pid))), widget_pss / 1024))
    print("chromium --app tree: %.1f MiB PSS" % (chrome_pss / 1024))
    print("ratio widget/chromium: %.2f" % (widget_pss / chrome_pss if chrome_pss else float("nan")))
    print("widget idle CPU, visible: %.2f %% of one core over %.0f s (%s)" % (visible, IDLE, visible_parts))
    if collapsed is not None:
        print("widget idle CPU, collapsed: %.2f %% (%s)" % (collapsed, collapsed_parts))
    else:
        print("widget idle CPU, collapsed: not measured (the chevron click did not collapse the window %s)" % (found,))
    if hidden is not None:
        print("widget idle CPU, hidden in the tray: %.2f %% (%s)" % (hidden, hidden_parts))
    else:
        print("widget idle CPU, hidden: not measured (no tray menu on the session bus)")
    print("chromium --app idle CPU: %.2f %% of one core over %.0f s (%s)" % (chrome_cpu, IDLE, chrome_parts))
    print("ratio widget/chromium CPU, visible: %.2f" % (visible / chrome_cpu if chrome_cpu else float("nan")))
finally:
    for p in (chrome, widget):
        if p and p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
    shutil.rmtree(root, ignore_errors=True)
