# A bare StatusNotifierItem that names the app's symbolic tray icon (IconName only, no pixmap):
# shows how a host draws the installed icon on its own panel.
import sys
from gi.repository import Gio, GLib
name = sys.argv[1] if len(sys.argv) > 1 else "app.orisonadesk.OrisonaDesk-tray-symbolic"
XML = """<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="IconName" type="s" access="read"/><property name="IconThemePath" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/><property name="ItemIsMenu" type="b" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/><property name="Menu" type="o" access="read"/>
<property name="AttentionIconName" type="s" access="read"/><property name="OverlayIconName" type="s" access="read"/>
</interface></node>"""
props = {"Category": GLib.Variant("s", "ApplicationStatus"), "Id": GLib.Variant("s", "trial"),
         "Title": GLib.Variant("s", "trial"), "Status": GLib.Variant("s", "Active"),
         "IconName": GLib.Variant("s", name), "IconThemePath": GLib.Variant("s", ""),
         "IconPixmap": GLib.Variant("a(iiay)", []), "ItemIsMenu": GLib.Variant("b", False),
         "Menu": GLib.Variant("o", "/NO_DBUSMENU"), "AttentionIconName": GLib.Variant("s", ""), "OverlayIconName": GLib.Variant("s", ""),
         "ToolTip": GLib.Variant("(sa(iiay)ss)", ("", [], "trial", ""))}
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.register_object("/StatusNotifierItem", node.interfaces[0], None, lambda *a: props[a[4]], None)
bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
              "RegisterStatusNotifierItem", GLib.Variant("(s)", (bus.get_unique_name(),)), None, 0, -1, None)
GLib.MainLoop().run()
