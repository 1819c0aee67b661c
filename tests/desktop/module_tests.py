"""The desktop shell as a module: the widget loads it from the program's library folder, and an
installed copy without it says so instead of showing nothing."""

import os

from desktop_support import FIXTURES, Install, free_port


def mapped(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def test_widget_loads_the_module_beside_the_program():
    inst = Install()
    try:
        module = os.path.join(inst.root, "lib", "halvora", "halvora-shell.so")
        app = inst.start("--app", "--replay", os.path.join(FIXTURES, "empty.json"), "--ui-port", str(free_port()))
        try:
            app.window()
            files = mapped(app.proc.pid)
            assert module in files, sorted(f for f in files if "halvora" in f)
            assert any("libwebkit2gtk" in f for f in files), "no WebKit in the widget's process"
        finally:
            app.stop()

        os.remove(module)
        app = inst.start("--app", "--replay", os.path.join(FIXTURES, "empty.json"), "--ui-port", str(free_port()))
        assert app.wait_exit(30) == 1, app.log()
        lines = app.log().splitlines()
        assert lines and lines[-1].startswith("the floating widget's desktop module %s could not be loaded: " % module), lines
        assert "No such file or directory" in lines[-1], lines
    finally:
        inst.cleanup()
