# Drives OrisonaDesk on headless GNOME Shell 48 (Wayland): Shell's Eval reads the stage (panel
# icon, menus, windows, focus) and makes virtual keyboard and pointer devices, as GNOME's remote
# desktop does; Shell's Screenshot API takes the pictures. Prints what it sees; screenshots go to
# the folder given as the first argument.
#   scenario.py OUT          first start (the portal's dialog), menu, popover, typing, hot key,
#                            then a second start of the app, which must not ask again
import json
import os
import subprocess
import sys
import time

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


def call(dest, path, iface, method, sig=None, args=None, timeout=20000):
    value = bus.call_sync(dest, path, iface, method, GLib.Variant(sig, args) if sig else None,
                          None, Gio.DBusCallFlags.NONE, timeout, None)
    return value.unpack() if value else None


def shell_eval(js):
    ok, result = call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval", "(s)", (js,))
    if not ok:
        raise RuntimeError(result)
    return json.loads(result) if result else None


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


def shot(name, area=None):
    path = os.path.join(OUT, name)
    if area:
        call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
             "ScreenshotArea", "(iiiibs)", (*area, False, path))
    else:
        call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
             "Screenshot", "(bbs)", (False, False, path))
    say("shot", name)


def windows():
    return shell_eval("""global.get_window_actors().map(a => { const w = a.meta_window;
      const r = w.get_frame_rect();
      return {title: w.get_title(), wmclass: w.get_wm_class(), wayland: w.get_client_type() === 0,
              x: r.x, y: r.y, w: r.width, h: r.height, focus: w.has_focus(), visible: a.visible}; })""")


def ours(wins):
    return [w for w in wins if w["wmclass"] == APP_ID and w["visible"]]


# Virtual input devices live in the Shell between Eval calls. Time 0 is "now"; buttons are
# Clutter's numbers (1 = left); a chord is pressed and released in one call (no key repeat).
INPUT = """globalThis.trialSeat ??= global.stage.context.get_backend().get_default_seat();
globalThis.trialKeyboard ??= trialSeat.create_virtual_device(1);
globalThis.trialPointer ??= trialSeat.create_virtual_device(0);"""


def keys(*keyvals):
    """Presses the keyvals in order and releases them in reverse (a chord such as Ctrl+Alt+b)."""
    js = INPUT
    for k in keyvals:
        js += f"trialKeyboard.notify_keyval(0, {k}, 1);"
    for k in reversed(keyvals):
        js += f"trialKeyboard.notify_keyval(0, {k}, 0);"
    shell_eval(js + "true")
    time.sleep(0.2)


def type_text(text):
    for ch in text:
        keys(ord(ch))


def click(x, y, button=1):
    # A client sees the pointer enter before the press: motion first, the button a moment later.
    shell_eval(INPUT + f"trialPointer.notify_absolute_motion(0, {x}, {y}); true")
    time.sleep(0.4)
    shell_eval(f"trialPointer.notify_button(0, {button}, 1); true")
    time.sleep(0.1)
    shell_eval(f"trialPointer.notify_button(0, {button}, 0); true")
    time.sleep(0.3)


CTRL, ALT, RETURN, ESCAPE, TAB = 0xffe3, 0xffe9, 0xff0d, 0xff1b, 0xff09


def indicator():
    """The AppIndicator button of our item on the top bar: its rectangle."""
    found = shell_eval("""Object.entries(Main.panel.statusArea).filter(([k, v]) =>
        k.startsWith('appindicator-') && v.visible).map(([k, v]) => {
        const [x, y] = v.get_transformed_position(); const [w, h] = v.get_transformed_size();
        return {key: k, x, y, w, h, visible: v.visible}; })""")
    # Not numbers while the panel lays the new button out.
    return found[0] if found and found[0]["w"] and found[0]["x"] is not None else None


def menu_items():
    return shell_eval("""Object.entries(Main.panel.statusArea).filter(([k, v]) =>
        k.startsWith('appindicator-')).flatMap(([k, v]) => v.menu.isOpen ?
        v.menu._getMenuItems().map(i => { const [x, y] = i.actor.get_transformed_position();
          const [w, h] = i.actor.get_transformed_size();
          return {label: i.label ? i.label.text : '', x, y, w, h}; }) : [])""")


def start_app(run):
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    app = subprocess.Popen([os.environ.get("TRIAL_APP", "orisona-desk"), "--scripted-engine"], env=env,
                           stdout=open(os.path.join(OUT, f"app-{run}.log"), "w"), stderr=subprocess.STDOUT)
    say(f"run {run}: app started, pid", app.pid)
    return app


def shortcut_dialog():
    return [w for w in windows() if w["wmclass"] != APP_ID and w["visible"]]


def kept_bindings():
    out = subprocess.run(["bash", "-c", "cat ~/.config/glib-2.0/settings/keyfile"], capture_output=True, text=True)
    return [l for l in out.stdout.splitlines() if "global-shortcuts" in l or "shortcuts=" in l or "applications" in l]


def hot_key_toggles():
    before = bool(ours(windows()))
    keys(CTRL, ALT, ord("b"))
    after = wait_for("the hot key to toggle the popover", lambda: bool(ours(windows())) != before or None, 10)
    say("hot key: popover", "open" if before else "closed", "->", "closed" if before else "open",
        "OK" if after else "NOT TOGGLED")
    return bool(after)


wait_for("the StatusNotifierWatcher", lambda: call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
         "org.freedesktop.DBus.Introspectable", "Introspect"))
# A session with no windows starts in the overview; the trial wants the desktop.
shell_eval("Main.overview.hide(); true")
wait_for("the overview to close", lambda: shell_eval("!Main.overview.visible && !Main.overview.animationInProgress"))
time.sleep(1)
shot("00-empty.png")

# First start: the app asks the portal to bind its hot key; GNOME Settings shows the dialog.
app = start_app(1)
icon = wait_for("our icon on the top bar", indicator)
say("indicator", icon)
dialog = wait_for("GNOME's shortcut dialog", shortcut_dialog, 30)
# A new window brings the overview back at the start of a session; the dialog is wanted as it is.
shell_eval("Main.overview.hide(); true")
wait_for("the overview to close", lambda: shell_eval("!Main.overview.visible && !Main.overview.animationInProgress"))
time.sleep(1)
say("windows", windows())
shot("10-first-start.png")
if dialog:
    # "Add" is at the right end of the dialog's header bar.
    d = shortcut_dialog()[0]
    click(d["x"] + d["w"] - 37, d["y"] + 22)
    if not wait_for("the dialog to close", lambda: not shortcut_dialog(), 10):
        keys(ESCAPE)
        wait_for("the dialog to close after Escape", lambda: not shortcut_dialog(), 10)
    say("after the dialog:", windows())
shot("11-after-dialog.png")
say("kept:", kept_bindings())
if icon:
    shot("12-icon.png", (1280 - 300, 0, 300, 34))

# The icon: a left click opens its menu.
icon = wait_for("our icon's place on the top bar", indicator, 10)
if icon:
    click(int(icon["x"] + icon["w"] / 2), int(icon["y"] + icon["h"] / 2))
    # Sizes are not numbers while the menu's opening animation runs.
    items = wait_for("the menu", lambda: [i for i in menu_items() if i["w"] and i["h"]], 10)
    say("menu:", [i["label"] for i in items or []])
    shot("20-menu.png")
    if items:
        open_item = [i for i in items if i["label"].startswith("Open")]
        if open_item:
            i = open_item[0]
            click(int(i["x"] + i["w"] / 2), int(i["y"] + i["h"] / 2))
        popover = wait_for("the popover after Open", lambda: ours(windows()), 10)
        say("popover from the menu:", popover)
        time.sleep(1.5)
        shot("21-popover-from-menu.png")
        # Typing goes into the focused field (the first-run name field on a fresh profile).
        type_text("Sam")
        time.sleep(1)
        shot("22-typed.png")
        keys(ESCAPE)
        wait_for("the popover to close on Escape", lambda: not ours(windows()), 10)
        say("after Escape:", ours(windows()))

# The hot key, twice (open, close).
hot_key_toggles()
time.sleep(1)
shot("30-hot-key-open.png")
say("popover from the hot key:", ours(windows()))
hot_key_toggles()

app.terminate()
app.wait(20)
say("run 1 ended", app.returncode)

# What the dialog's Add stores: the app in the list of apps with shortcuts and, under the app's
# path, its shortcuts with the keys chosen. Written here by hand, as the dialog cannot be answered.
APP_PATH = f"/org/gnome/settings-daemon/global-shortcuts/{APP_ID}/"
subprocess.run(["gsettings", "set", "org.gnome.settings-daemon.global-shortcuts", "applications", f"['{APP_ID}']"])
subprocess.run(["gsettings", "set", f"org.gnome.settings-daemon.global-shortcuts.application:{APP_PATH}", "shortcuts",
                "[('toggle-popover', {'shortcuts': <['<Control><Alt>b']>, 'description': <'Open or close OrisonaDesk'>})]"])
say("seeded:", kept_bindings())

# Second start: the kept binding is listed; no dialog, and the hot key works at once.
app = start_app(2)
wait_for("our icon on the top bar again", indicator)
dialog = wait_for("a second dialog (must not come)", shortcut_dialog, 10)
say("second start, other windows:", dialog)
shot("40-second-start.png")
hot_key_toggles()
time.sleep(1)
shot("41-second-start-hot-key.png")
hot_key_toggles()
app.terminate()
app.wait(20)
say("run 2 ended", app.returncode)
