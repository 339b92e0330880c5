# A stand-in for systemd-logind on the trial's private system bus: GNOME Shell 48 asks for
# org.freedesktop.login1 at start; it needs the manager to exist, not to do anything.
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.login1.Manager">
<method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
<method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
<method name="ListSessions"><arg type="a(susso)" direction="out"/></method>
<method name="CanSuspend"><arg type="s" direction="out"/></method>
<method name="CanRebootToBootLoaderMenu"><arg type="s" direction="out"/></method>
<signal name="PrepareForSleep"><arg type="b"/></signal>
</interface></node>"""
node = Gio.DBusNodeInfo.new_for_xml(XML)
def call(conn, sender, path, iface, method, params, inv):
    if method == "ListSessions":
        inv.return_value(GLib.Variant("(a(susso))", ([],)))
    elif method.startswith("Can"):
        inv.return_value(GLib.Variant("(s)", ("na",)))
    else:
        inv.return_dbus_error("org.freedesktop.login1.NoSuchSession", "no session")
def acquired(conn, name):
    conn.register_object("/org/freedesktop/login1", node.interfaces[0], call, None, None)
Gio.bus_own_name(Gio.BusType.SYSTEM, "org.freedesktop.login1", 0, acquired, None, None)
GLib.MainLoop().run()
