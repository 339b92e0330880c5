#!/bin/bash
# Inside the user's D-Bus session: KWin 6.3 headless on Wayland (its virtual backend, software
# rendering), kglobalacceld (a systemd user unit in a real session, started here by hand), Plasma's
# shell for the panel and its tray, then the scenario. The portal (xdg-desktop-portal with -kde)
# is started by the bus on demand.
set -u
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=6 KDE_FULL_SESSION=true
# The trial reads the screen through KWin's screenshot interface without Spectacle's permission.
export KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 KWIN_COMPOSE=Q QT_QUICK_BACKEND=software
# KWin asks for the portal as it starts: the bus must start it with the session's desktop and
# display already in its environment, or the portal falls back to GTK's backend (no shortcuts).
export WAYLAND_DISPLAY=wayland-0
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE KDE_SESSION_VERSION KDE_FULL_SESSION QT_QUICK_BACKEND
kwin_wayland --virtual --width 1280 --height 800 --no-lockscreen --socket wayland-0 > "$TRIAL_OUT/kwin.log" 2>&1 &
kwin=$!
for i in $(seq 120); do [ -S $XDG_RUNTIME_DIR/wayland-0 ] && break; sleep 0.5; done
export WAYLAND_DISPLAY=wayland-0
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE KDE_SESSION_VERSION KDE_FULL_SESSION QT_QUICK_BACKEND
/usr/lib/x86_64-linux-gnu/libexec/kglobalacceld > "$TRIAL_OUT/kglobalacceld.log" 2>&1 &
accel=$!
plasmashell --no-respawn > "$TRIAL_OUT/plasmashell.log" 2>&1 &
shell=$!
python3 /src/orisona/docs/desktops/kde6/scenario.py "$TRIAL_OUT" $TRIAL_ARGS
rc=$?
kill $shell $accel $kwin; wait $shell $accel $kwin
exit $rc
