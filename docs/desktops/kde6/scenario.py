# Drives OrisonaDesk on headless KWin 6.3 + plasmashell (Wayland). KWin's virtual backend has no
# input devices, so the trial does over D-Bus what a click or a key would end in: the tray's
# Activate on the app's StatusNotifierItem, Event on its exported menu, and kglobalaccel's
# invokeShortcut for the hot key (what KWin does when the keys are pressed). KWin's ScreenShot2
# interface takes the pictures; windows are read through a KWin script.
#   scenario.py OUT
import json
import os
import struct
import subprocess
import sys
import time
import zlib

from gi.repository import Gio, GLib

OUT = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
APP_ID = "app.orisonadesk.OrisonaDesk"
log = open(os.path.join(OUT, "scenario.log"), "w")


def say(*parts):
    line = " ".join(str(p) for p in parts)
    print(line, flush=True)
    log.write(line + "\n")
    log.flush()


def call(dest, path, iface, method, sig=None, args=None, timeout=20000, fds=None):
    if fds is not None:
        value, _ = bus.call_with_unix_fd_list_sync(dest, path, iface, method, GLib.Variant(sig, args), None,
                                                   Gio.DBusCallFlags.NONE, timeout, fds, None)
    else:
        value = bus.call_sync(dest, path, iface, method, GLib.Variant(sig, args) if sig else None,
                              None, Gio.DBusCallFlags.NONE, timeout, None)
    return value.unpack() if value else None


def wait_for(what, probe, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            found = probe()
            if found:
                return found
        except (GLib.Error, RuntimeError):
            pass
        time.sleep(0.3)
    say("TIMEOUT waiting for", what)
    return None


def write_png(path, width, height, stride, data):
    """QImage ARGB32 (premultiplied or not; the screen is opaque) as an RGB PNG."""
    rows = bytearray()
    for y in range(height):
        row = data[y * stride:y * stride + width * 4]
        rows.append(0)
        for x in range(0, width * 4, 4):
            b, g, r = row[x], row[x + 1], row[x + 2]
            rows += bytes((r, g, b))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def shot(name):
    try:
        take_shot(name)
    except GLib.Error as error:
        say("no shot", name, error.message)


def take_shot(name):
    read, write = os.pipe()
    fds = Gio.UnixFDList.new()
    index = fds.append(write)
    meta = call("org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureWorkspace",
                "(a{sv}h)", ({"include-cursor": GLib.Variant("b", False)}, index), fds=fds)[0]
    os.close(write)
    data = bytearray()
    while True:
        chunk = os.read(read, 1 << 20)
        if not chunk:
            break
        data += chunk
    os.close(read)
    write_png(os.path.join(OUT, name), meta["width"], meta["height"], meta["stride"], data)
    say("shot", name, meta["width"], "x", meta["height"])


SCRIPT = os.path.join(OUT, "windows.js")


def windows():
    """Our windows as KWin sees them: position, size, whether active, native Wayland or X11."""
    with open(SCRIPT, "w") as f:
        f.write("""const out = workspace.windowList().filter(w => w.normalWindow || w.dialog || w.utility)
  .map(w => ({cls: w.resourceClass, caption: w.caption, x: w.x, y: w.y, w: w.width, h: w.height,
              active: w === workspace.activeWindow, wayland: !w.x11 ? true : false}));
callDBus("org.orisona.trial", "/", "org.orisona.trial", "windows", JSON.stringify(out));""")
    result = {}
    loop = GLib.MainLoop()

    def handle(conn, sender, path, iface, method, params, invocation):
        result["w"] = json.loads(params.unpack()[0])
        invocation.return_value(None)
        loop.quit()
    node = Gio.DBusNodeInfo.new_for_xml("""<node><interface name="org.orisona.trial">
      <method name="windows"><arg type="s" direction="in"/></method></interface></node>""")
    reg = bus.register_object("/", node.interfaces[0], handle, None, None)
    sid = call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", "(ss)",
               (SCRIPT, "trialwindows"))[0]
    call("org.kde.KWin", f"/Scripting/Script{sid}", "org.kde.kwin.Script", "run")
    GLib.timeout_add_seconds(10, loop.quit)
    loop.run()
    bus.unregister_object(reg)
    call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", "(s)", ("trialwindows",))
    return result.get("w", [])


def ours():
    return [w for w in windows() if APP_ID in (w["cls"] or "") or w["caption"] == "OrisonaDesk"]


def items():
    return call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                "Get", "(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"))[0]


def start_app(run):
    app = subprocess.Popen([os.environ.get("TRIAL_APP", "orisona-desk"), "--scripted-engine"],
                           stdout=open(os.path.join(OUT, f"app-{run}.log"), "w"), stderr=subprocess.STDOUT)
    say(f"run {run}: app started, pid", app.pid)
    return app


def kept():
    out = subprocess.run(["bash", "-c", "cat ~/.config/kglobalshortcutsrc 2>/dev/null"], capture_output=True, text=True)
    return out.stdout


def component():
    names = call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "allComponents")[0]
    return [n for n in names if "orisona" in n.lower()]


def invoke_hot_key():
    comps = component()
    if not comps:
        say("hot key: kglobalaccel has no component for the app")
        return False
    before = bool(ours())
    call("org.kde.kglobalaccel", comps[0], "org.kde.kglobalaccel.Component", "invokeShortcut", "(s)",
         ("toggle-popover",))
    after = wait_for("the hot key to toggle the popover", lambda: bool(ours()) != before or None, 10)
    say("hot key via kglobalaccel: popover", "open" if before else "closed", "->",
        "closed" if before else "open", "OK" if after else "NOT TOGGLED")
    return bool(after)


wait_for("the StatusNotifierWatcher", lambda: call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
         "org.freedesktop.DBus.Introspectable", "Introspect"), 120)
time.sleep(8)
shot("00-empty.png")

app = start_app(1)
item = wait_for("our StatusNotifierItem", lambda: items(), 30)
say("items", item)
time.sleep(8)
shot("10-first-start.png")
say("windows", windows())
say("kglobalaccel components", component())
say("kept:", kept())
if item:
    service, _, path = item[0].partition("/")
    path = "/" + path
    menu = call(service, path, "org.freedesktop.DBus.Properties", "Get", "(ss)",
                ("org.kde.StatusNotifierItem", "Menu"))[0]
    say("icon name", call(service, path, "org.freedesktop.DBus.Properties", "Get", "(ss)",
                          ("org.kde.StatusNotifierItem", "IconName"))[0])
    # A left click on the icon: Plasma sends Activate with the pointer's position.
    call(service, path, "org.kde.StatusNotifierItem", "Activate", "(ii)", (1200, 780))
    popover = wait_for("the popover after Activate", ours, 10)
    say("popover from Activate:", popover)
    time.sleep(1.5)
    shot("20-popover-activate.png")
    call(service, path, "org.kde.StatusNotifierItem", "Activate", "(ii)", (1200, 780))
    wait_for("the popover to close on a second Activate", lambda: not ours(), 10)

invoke_hot_key()
time.sleep(1.5)
shot("30-hot-key.png")
say("popover from the hot key:", ours())
invoke_hot_key()
app.terminate()
app.wait(20)

app = start_app(2)
wait_for("our StatusNotifierItem again", lambda: items(), 30)
time.sleep(8)
shot("40-second-start.png")
say("windows at the second start", windows())
invoke_hot_key()
time.sleep(1)
shot("41-second-start-hot-key.png")
invoke_hot_key()
app.terminate()
app.wait(20)
