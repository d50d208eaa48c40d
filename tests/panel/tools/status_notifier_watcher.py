#!/usr/bin/env python3
"""A StatusNotifierWatcher for tests, on the session bus the environment
names: tray icons (StatusNotifierItem) register with it, and it keeps the
registered items, one "bus-name object-path" line each, in the file given as
the first argument (rewritten whole on every change). An item goes when its
bus name leaves the bus. With "--ignore-first" the first registration is
never answered, as by a watcher that missed it."""

import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus, listing, ignored):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.listing = listing
        self.ignored = ignored
        self.unanswered = []
        self.items = []
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus")
        self.write()

    def write(self):
        temporary = self.listing + ".new"
        with open(temporary, "w", encoding="utf-8") as out:
            for name, path in self.items:
                out.write(f"{name} {path}\n")
        os.replace(temporary, self.listing)

    def owner_changed(self, name, old, new):
        if new:
            return
        gone = [item for item in self.items if item[0] == name]
        for item in gone:
            self.items.remove(item)
            self.StatusNotifierItemUnregistered(f"{item[0]}{item[1]}")
        if gone:
            self.write()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="",
                         sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def RegisterStatusNotifierItem(self, service, sender=None, reply=None,
                                   error=None):
        if self.ignored > 0:
            self.ignored -= 1
            self.unanswered.append((reply, error))
            return
        if service.startswith("/"):
            item = (sender, service)
        else:
            item = (service, "/StatusNotifierItem")
        if item not in self.items:
            self.items.append(item)
            self.write()
        self.StatusNotifierItemRegistered(f"{item[0]}{item[1]}")
        reply()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems":
                dbus.Array([f"{n}{p}" for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[1], 1 if "--ignore-first" in sys.argv[2:] else 0)
    # The name last: a tray icon that sees it may register at once.
    name = dbus.service.BusName(WATCHER, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher, name


if __name__ == "__main__":
    main()
