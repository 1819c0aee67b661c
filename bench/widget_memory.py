"""Measures the widget's process tree against Chromium --app on the same page (see widget_memory.sh)."""
import os, shutil, signal, socket, subprocess, sys, tempfile, time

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
    wt = tree(widget.pid)
    t0 = cpu_ticks(wt); time.sleep(IDLE); t1 = cpu_ticks(tree(widget.pid))
    widget_pss = pss_kib(tree(widget.pid))
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []  # Chromium refuses to run as root otherwise
    chrome = subprocess.Popen(["chromium"] + sandbox + ["--no-first-run", "--no-default-browser-check", "--disable-extensions",
                               "--user-data-dir=" + root + "/chromium", "--window-size=430,680",
                               "--app=http://127.0.0.1:%d/?compact" % port], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(15)
    ct = tree(chrome.pid)
    c0 = cpu_ticks(ct); time.sleep(IDLE); c1 = cpu_ticks(tree(chrome.pid))
    chrome_pss = pss_kib(tree(chrome.pid))
    print("widget tree (%s): %.1f MiB PSS" % (", ".join(names(tree(widget.pid))), widget_pss / 1024))
    print("chromium --app tree: %.1f MiB PSS" % (chrome_pss / 1024))
    print("ratio widget/chromium: %.2f" % (widget_pss / chrome_pss if chrome_pss else float("nan")))
    print("widget idle CPU: %.2f %% of one core over %.0f s" % (100.0 * (t1 - t0) / TICK / IDLE, IDLE))
    print("chromium --app idle CPU: %.2f %% of one core over %.0f s" % (100.0 * (c1 - c0) / TICK / IDLE, IDLE))
finally:
    for p in (chrome, widget):
        if p and p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
    shutil.rmtree(root, ignore_errors=True)
