#!/bin/bash
# Runs as root inside the trixie root: a private system bus, then GNOME Shell 48 headless on
# Wayland as the user "tester", with the AppIndicator extension and a trial extension that turns
# on unsafe mode (Shell's Screenshot API answers only then).
set -u
mkdir -p /run/dbus /run/user/1000
rm -f /run/dbus/system_bus_socket /run/dbus/pid
chown tester:tester /run/user/1000; chmod 700 /run/user/1000
dbus-daemon --system --fork
python3 /opt/trial/login1.py & login1=$!
until gdbus call --system --dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.NameHasOwner org.freedesktop.login1 2>/dev/null | grep -q true; do sleep 1; done
su - tester -c '
set -u
export XDG_RUNTIME_DIR=/run/user/1000 GSETTINGS_BACKEND=keyfile XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
ext=~/.local/share/gnome-shell/extensions/unsafe@trial
mkdir -p $ext
printf "{\"uuid\":\"unsafe@trial\",\"name\":\"unsafe\",\"description\":\"trial\",\"shell-version\":[\"48\"]}" > $ext/metadata.json
printf "export default class { enable() { global.context.unsafe_mode = true; } disable() {} }\n" > $ext/extension.js
dbus-run-session -- bash /opt/trial/session.sh
'
kill $login1 $(cat /run/dbus/pid)
