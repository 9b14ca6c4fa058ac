#!/usr/bin/python3
# A GTK window with a button and a text field holding TEXT. Once the window is active, the field takes
# the focus with the part of TEXT before its last "." selected, as a file manager's rename field does,
# and "selected" is written to OUT; then the field's text, after "text:", at each change.
#   GtkSelectedField.py 3|4 OUT TEXT
import sys

import gi

version, out, text = sys.argv[1], sys.argv[2], sys.argv[3]
gi.require_version("Gtk", version + ".0")
from gi.repository import GLib, Gtk  # noqa: E402

log = open(out, "a", buffering=1)
window = Gtk.Window(title="selected field")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
button = Gtk.Button(label="elsewhere")
entry = Gtk.Entry()
entry.set_text(text)
entry.connect("changed", lambda field: log.write("text:" + field.get_text() + "\n"))


def select():
    # The focus moves after the program has shown itself on the accessibility bus, which then hears it.
    entry.grab_focus()
    entry.select_region(0, text.rfind(".") if "." in text else len(text))
    log.write("selected\n")
    return False


def activated(*_):
    if window.is_active() and not started:
        started.append(True)
        GLib.timeout_add(1000, select)


started = []


window.connect("notify::is-active", activated)
if version == "3":
    box.pack_start(button, False, False, 0)
    box.pack_start(entry, False, False, 0)
    window.add(box)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()
else:
    loop = GLib.MainLoop()
    box.append(button)
    box.append(entry)
    window.set_child(box)
    window.connect("close-request", lambda _w: loop.quit() or False)
    window.present()
    loop.run()
