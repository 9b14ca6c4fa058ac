#!/usr/bin/python3
# A GTK window with a text field that writes each key event it gets, as "+name" (down) or "-name" (up),
# one a line, to a file, and the field's text, after "text:", at each change.
#   GtkKeyRecorder.py 3|4 OUT
import sys

import gi

version, out = sys.argv[1], sys.argv[2]
gi.require_version("Gtk", version + ".0")
gi.require_version("Gdk", version + ".0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

log = open(out, "a", buffering=1)


def note(down, keyval):
    name = Gdk.keyval_name(keyval) if keyval else None
    log.write(("+" if down else "-") + (name or "none") + "\n")


def changed(entry, *_):
    log.write("text:" + entry.get_text() + "\n")


if version == "3":
    window = Gtk.Window(title="key recorder")
    entry = Gtk.Entry()
    window.add(entry)
    window.connect("key-press-event", lambda _w, e: note(True, e.keyval) or False)
    window.connect("key-release-event", lambda _w, e: note(False, e.keyval) or False)
    window.connect("destroy", Gtk.main_quit)
    entry.connect("changed", changed)
    window.show_all()
    Gtk.main()
else:
    loop = GLib.MainLoop()
    window = Gtk.Window(title="key recorder")
    entry = Gtk.Entry()
    window.set_child(entry)
    keys = Gtk.EventControllerKey()
    keys.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
    keys.connect("key-pressed", lambda _c, keyval, _code, _state: note(True, keyval) or False)
    keys.connect("key-released", lambda _c, keyval, _code, _state: note(False, keyval))
    window.add_controller(keys)
    window.connect("close-request", lambda _w: loop.quit() or False)
    entry.connect("changed", changed)
    window.present()
    loop.run()
