#!/usr/bin/env python3
"""A stand-in for a panel's StatusNotifier watcher on the session bus, for the tray tests.

It owns org.kde.StatusNotifierWatcher and says on stdout what happens, one line each:
  "owned"                 the name is ours
  "item <sender> <arg>"   an item registered itself
  "asked <property>"      someone read a property
A line on stdin drives it: "host" registers a host (the property turns true and the signal goes
out), "nohost" unregisters it. End of stdin ends it."""

import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>"""

state = {"host": False, "items": []}
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def say(line):
    print(line, flush=True)


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        state["items"].append(service if service.startswith(":") else sender + service)
        say("item %s %s" % (sender, service))
        connection.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
    invocation.return_value(None)


def on_get(connection, sender, path, interface, prop):
    say("asked " + prop)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", state["host"])
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", state["items"])
    return GLib.Variant("i", 0)


def set_host(present):
    state["host"] = present
    bus.emit_signal(None, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                    GLib.Variant("(sa{sv}as)", (NAME, {"IsStatusNotifierHostRegistered": GLib.Variant("b", present)}, [])))
    bus.emit_signal(None, PATH, NAME, "StatusNotifierHostRegistered" if present else "StatusNotifierHostUnregistered",
                    None)
    say("host" if present else "nohost")


def on_stdin(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    if line.strip() == "host":
        set_host(True)
    elif line.strip() == "nohost":
        set_host(False)
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, lambda *a: say("owned"), lambda *a: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop.run()
