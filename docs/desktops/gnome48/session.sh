#!/bin/bash
# Inside the user's D-Bus session: GNOME Shell 48 headless on Wayland with the AppIndicator
# extension and a trial extension that turns on unsafe mode (Shell's Eval and Screenshot answer
# only then), then the scenario, which drives the app and takes the screenshots.
set -u
export GSETTINGS_BACKEND=keyfile XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
ext=~/.local/share/gnome-shell/extensions/unsafe@trial
mkdir -p $ext
printf '{"uuid":"unsafe@trial","name":"unsafe","description":"trial","shell-version":["48"]}' > $ext/metadata.json
printf 'export default class { enable() { global.context.unsafe_mode = true; } disable() {} }\n' > $ext/extension.js
gsettings set org.gnome.shell enabled-extensions "['ubuntu-appindicators@ubuntu.com', 'unsafe@trial']"
gsettings set org.gnome.shell disable-user-extensions false
gsettings set org.gnome.shell welcome-dialog-last-shown-version '99'
gnome-shell --wayland --headless --no-x11 --virtual-monitor 1280x800 > "$TRIAL_OUT/shell.log" 2>&1 &
shell=$!
for i in $(seq 120); do [ -S $XDG_RUNTIME_DIR/wayland-0 ] && break; sleep 0.5; done
export WAYLAND_DISPLAY=wayland-0
# Services the bus starts (the portals, GNOME Settings' shortcut dialog) reach the compositor too.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE GSETTINGS_BACKEND
python3 /src/orisona/docs/desktops/gnome48/scenario.py "$TRIAL_OUT" $TRIAL_ARGS
rc=$?
kill $shell; wait $shell
exit $rc
