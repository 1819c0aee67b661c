"""The Debian package as a user meets it.

package_test.py contents <build dir> <version>: the built package's fields, files, menu entry,
icons and man page, and lintian's verdict (no root needed).
package_test.py install <build dir> <version>: apt installs it, the installed program runs in replay
mode as a fresh user and shows its widget on a private X server, then the package is purged and the
user's settings must remain (root or passwordless sudo; skipped otherwise)."""

import glob
import gzip
import hashlib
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

SKIP = 77  # CTest's SKIP_RETURN_CODE for this test
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
TRAY_ICON_SIZES = [16, 22, 24, 32, 48, 64]
TRAY_VARIANTS = ["breach", "offline"]  # the tray's state pictures, drawn from the product icon
START_LIMIT = 30  # seconds for the installed program's dashboard to answer


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def run(args, timeout=120, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


def find_package(build, version):
    """The package of this build; a missing or stale one is an error, not a skip."""
    debs = glob.glob(os.path.join(build, "halvora_%s_*.deb" % version))
    check(len(debs) == 1, "expected one halvora_%s_*.deb in %s, found %s (run make package)" % (version, build, debs))
    binary = os.path.join(build, "halvora")
    if os.path.exists(binary):
        check(os.path.getmtime(debs[0]) >= os.path.getmtime(binary),
              "%s is older than %s (run make package)" % (debs[0], binary))
    return debs[0]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG")
    return struct.unpack(">II", head[16:24])


# ---- contents ----

def check_fields(deb):
    fields = run(["dpkg-deb", "--field", deb]).stdout
    depends = re.search(r"(?m)^Depends: (.*)$", fields)
    check(depends, "no Depends field:\n" + fields)
    names = {d.strip().split(" ")[0] for d in depends.group(1).split(",")}
    # Computed from the binary's libraries, plus the two helper programs it starts.
    for name in ("espeak-ng", "libnotify-bin", "libc6", "libstdc++6", "libgtk-3-0"):
        check(name in names, "Depends lacks %s: %s" % (name, depends.group(1)))
    check(re.search(r"(?m)^Maintainer: .+ <.+@.+>$", fields), "no maintainer with an address:\n" + fields)


def check_files(deb, root):
    listing = run(["dpkg-deb", "--contents", deb]).stdout
    for line in listing.splitlines():
        check(line.split()[1] == "root/root", "not owned by root: " + line)

    entry = os.path.join(root, "usr/share/applications/halvora.desktop")
    result = run(["desktop-file-validate", entry])
    check(result.returncode == 0 and not result.stdout.strip(), "desktop entry: " + result.stdout + result.stderr)
    text = open(entry).read()
    for line in ("Name=Halvora", "Exec=halvora --app", "Icon=halvora", "Categories=Office;Finance;"):
        check(line in text.splitlines(), "desktop entry lacks %r:\n%s" % (line, text))

    for size in ICON_SIZES:
        png = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/halvora.png" % (size, size))
        check(os.path.exists(png), "no %dpx icon" % size)
        check(png_size(png) == (size, size), "%s is %dx%d" % ((png,) + png_size(png)))
    check(os.path.exists(os.path.join(root, "usr/share/icons/hicolor/scalable/apps/halvora.svg")), "no scalable icon")
    product = open(os.path.join(root, "usr/share/icons/hicolor/scalable/apps/halvora.svg")).read()
    for variant in TRAY_VARIANTS:
        svg = os.path.join(root, "usr/share/icons/hicolor/scalable/apps/halvora-%s.svg" % variant)
        check(os.path.exists(svg), "no scalable %s tray icon" % variant)
        drawn = open(svg).read()
        # The same drawing in other colours: the same shapes, not the same picture.
        shapes = lambda text: re.sub(r'(fill|stroke)="#[0-9a-f]{6}"|<title>[^<]*</title>', "", text)
        check(drawn != product and shapes(drawn) == shapes(product), "%s is not the product icon recoloured" % svg)
        for size in TRAY_ICON_SIZES:
            png = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/halvora-%s.png" % (size, size, variant))
            check(os.path.exists(png), "no %dpx %s tray icon" % (size, variant))
            check(png_size(png) == (size, size), "%s is %dx%d" % ((png,) + png_size(png)))
    check(not os.path.exists(os.path.join(root, "usr/share/icons/hicolor/index.theme")),
          "the package would take over the hicolor theme's index")

    modules = glob.glob(os.path.join(root, "usr/lib/**/halvora/halvora-shell.so"), recursive=True)
    check(len(modules) == 1, "expected the desktop shell module once under usr/lib, found %s" % modules)
    needed = run(["objdump", "-p", modules[0]]).stdout
    check(re.search(r"NEEDED\s+libwebkit2gtk-4\.1\.so", needed), "the module does not link WebKitGTK:\n" + needed)
    program = run(["objdump", "-p", os.path.join(root, "usr/bin/halvora")]).stdout
    toolkit = re.findall(r"NEEDED\s+(lib(?:gtk|gdk|gio|webkit2gtk|ayatana)\S*)", program)
    check(not toolkit, "the program itself links the desktop stack: %s" % toolkit)

    copyright_text = open(os.path.join(root, "usr/share/doc/halvora/copyright")).read()
    check(copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
          "copyright file is not machine-readable")


def check_man_page(root):
    """Every option the packaged program's --help names is in its man page."""
    binary = os.path.join(root, "usr/bin/halvora")
    help_text = run([binary, "--help"], timeout=30).stdout
    options = set(re.findall(r"--[a-z][a-z-]*", help_text))
    check({"--config", "--replay", "--app", "--ui-port"} <= options, "--help names too few options:\n" + help_text)
    with gzip.open(os.path.join(root, "usr/share/man/man1/halvora.1.gz"), "rt") as f:
        page = f.read().replace("\\-", "-")
    check(page.startswith(".\\\"") or page.startswith(".TH"), "not a man page")
    missing = sorted(o for o in options if o not in page)
    check(not missing, "man page lacks " + ", ".join(missing))
    rendered = run(["man", "--warnings", "-l", "-E", "UTF-8", os.path.join(root, "usr/share/man/man1/halvora.1.gz")],
                   env=dict(os.environ, MANWIDTH="80", MAN_KEEP_STDERR="1"))
    check(rendered.returncode == 0 and "halvora - discipline coach" in rendered.stdout,
          "man page does not render:\n" + rendered.stderr)


def check_lintian(deb):
    if shutil.which("lintian") is None:
        fail("lintian is not installed (run scripts/bootstrap)")
    result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb], timeout=300)
    print(result.stdout, end="")
    check(result.returncode == 0, "lintian reports errors:\n" + result.stdout + result.stderr)


def contents(deb):
    root = tempfile.mkdtemp(prefix="halvora-deb-")
    try:
        subprocess.run(["dpkg-deb", "--extract", deb, root], check=True)
        check_fields(deb)
        check_files(deb, root)
        check_man_page(root)
        check_lintian(deb)
    finally:
        shutil.rmtree(root)


# ---- install ----

def privileged_prefix():
    """How to run apt: directly as root, through passwordless sudo, or not at all."""
    if os.geteuid() == 0:
        return []
    if shutil.which("sudo") and run(["sudo", "-n", "true"]).returncode == 0:
        return ["sudo", "-n"]
    return None


def installed_version():
    result = run(["dpkg-query", "-W", "-f=${Status} ${Version}", "halvora"])
    words = result.stdout.split()
    return words[-1] if result.returncode == 0 and "installed" in words[:3] else None


def apt(prefix, *args):
    # Another apt on the machine holds the lock for a while; wait for it instead of failing.
    command = prefix + ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=120"] + list(args)
    result = run(command, timeout=600, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    check(result.returncode == 0, " ".join(command) + " failed:\n" + result.stdout + result.stderr)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def first_ws_message(port):
    """The first message the dashboard pushes on a fresh WebSocket (sent unmasked by the server)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            check(chunk, "the dashboard closed the WebSocket handshake")
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        check(head.startswith(b"HTTP/1.1 101"), "WebSocket refused: " + head.decode(errors="replace"))

        def take(n):
            nonlocal data
            while len(data) < n:
                chunk = s.recv(65536)
                check(chunk, "the dashboard closed the WebSocket")
                data += chunk
            out, data = data[:n], data[n:]
            return out

        first, second = take(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", take(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", take(8))[0]
        check(first & 0x0F == 1, "first frame is not text")
        return json.loads(take(length))


def wait_for_dashboard(process, port):
    # A proxy from the environment must not stand between the test and loopback.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        check(process.poll() is None, "the installed program ended with %s" % process.returncode)
        try:
            with opener.open("http://127.0.0.1:%d/" % port, timeout=2) as answer:
                return answer.status, answer.read().decode()
        except OSError:
            time.sleep(0.1)
    fail("the dashboard did not answer within %ds" % START_LIMIT)


def folder_digest(folder):
    digest = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                digest[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return digest


def run_installed_as_fresh_user(home):
    """Starts /usr/bin/halvora on the demo day with a temporary HOME and XDG_CONFIG_HOME."""
    config_home = os.path.join(home, "xdg-config")
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": config_home, "LANG": "C.UTF-8"}
    port = free_port()
    log = open(os.path.join(home, "halvora.log"), "w+")
    process = subprocess.Popen(["/usr/bin/halvora", "--replay", "/usr/share/halvora/demo_day.json", "--speed", "60",
                                "--mute", "--ui-port", str(port)], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        status, page = wait_for_dashboard(process, port)
        check(status == 200 and "<html" in page.lower(), "the dashboard page did not come")
        state = first_ws_message(port)
        check(state.get("mode") == "replay", "state message: %r" % state)

        data = os.path.join(config_home, "Halvora")
        seeded = os.path.join(data, "config.yaml")
        check(os.path.isfile(seeded), "%s was not seeded" % seeded)
        with open(seeded, "rb") as a, open("/usr/share/halvora/config.yaml", "rb") as b:
            check(a.read() == b.read(), "the seeded config.yaml differs from the shipped one")
        check(not os.path.exists(os.path.join(home, ".config")), "wrote to ~/.config despite XDG_CONFIG_HOME")
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.seek(0)
        print(log.read(), end="")
        log.close()
    check(process.returncode == 0, "the installed program ended with %s after Ctrl+C" % process.returncode)
    return data


def start_xvfb():
    """A private X server: (process, display name)."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    check(number, "Xvfb did not start")
    return xvfb, ":" + number


def mapped_files(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def run_installed_widget(home):
    """The installed program's widget on a private X server: the program loads the desktop module from
    the package's library folder and shows its window."""
    check(shutil.which("Xvfb") and shutil.which("xdotool"), "Xvfb and xdotool are needed (run scripts/bootstrap)")
    xvfb, display = start_xvfb()
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg-config"),
           "XDG_RUNTIME_DIR": runtime, "LANG": "C.UTF-8", "DISPLAY": display, "NO_AT_BRIDGE": "1"}
    port = free_port()
    log = open(os.path.join(home, "widget.log"), "w+")
    process = subprocess.Popen(["/usr/bin/halvora", "--app", "--replay", "/usr/share/halvora/demo_day.json", "--speed",
                                "60", "--mute", "--ui-port", str(port)], env=env, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        wait_for_dashboard(process, port)
        module = [m for m in mapped_files(process.pid) if m.endswith("/halvora/halvora-shell.so")]
        check(module and module[0].startswith("/usr/lib/"), "the widget run did not load the packaged module: %s" % module)
        deadline = time.monotonic() + START_LIMIT
        window = ""
        while not window and time.monotonic() < deadline:
            check(process.poll() is None, "the installed widget ended with %s" % process.returncode)
            window = run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid), "--name", "^Halvora$"],
                         env=dict(os.environ, DISPLAY=display)).stdout.strip()
            time.sleep(0.2)
        check(window, "the installed program showed no widget window")
        process.send_signal(signal.SIGINT)
        check(process.wait(timeout=30) == 0, "the installed widget ended with %s after Ctrl+C" % process.returncode)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        xvfb.kill()
        xvfb.wait()
        log.seek(0)
        print(log.read(), end="")
        log.close()


def install(deb):
    prefix = privileged_prefix()
    if prefix is None:
        print("SKIP: installing a package needs root or passwordless sudo")
        return SKIP
    already = installed_version()
    if already:
        print("SKIP: halvora %s is installed on this machine; the test would replace and remove it" % already)
        return SKIP

    home = tempfile.mkdtemp(prefix="halvora-home-")
    started = time.monotonic()
    try:
        apt(prefix, "install", "--no-install-recommends", os.path.abspath(deb))
        print("installed in %.1fs" % (time.monotonic() - started))
        check(installed_version() is not None, "apt-get reported success but halvora is not installed")

        data = run_installed_as_fresh_user(home)
        run_installed_widget(home)
        before = folder_digest(data)

        removing = time.monotonic()
        apt(prefix, "purge", "halvora")
        print("purged in %.1fs" % (time.monotonic() - removing))
        check(not os.path.exists("/usr/bin/halvora"), "/usr/bin/halvora is still there after purge")
        check(folder_digest(data) == before, "the user's settings changed when the package was removed")
    finally:
        if installed_version():
            apt(prefix, "purge", "halvora")
        shutil.rmtree(home, ignore_errors=True)
    return 0


def main():
    mode, build, version = sys.argv[1:4]
    deb = find_package(build, version)
    if mode == "contents":
        contents(deb)
        return 0
    if mode == "install":
        return install(deb)
    fail("unknown mode " + mode)


if __name__ == "__main__":
    sys.exit(main())
