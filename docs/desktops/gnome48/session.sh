# Inside the user's D-Bus session.
gsettings set org.gnome.shell enabled-extensions "['ubuntu-appindicators@ubuntu.com', 'unsafe@trial']"
gsettings set org.gnome.shell disable-user-extensions false
gnome-shell --wayland --headless --no-x11 --virtual-monitor 1280x800 > /tmp/shell.log 2>&1 &
shell=$!
for i in $(seq 60); do [ -S $XDG_RUNTIME_DIR/wayland-0 ] && break; sleep 1; done
for i in $(seq 60); do gdbus introspect --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher >/dev/null 2>&1 && break; sleep 1; done
sleep 3
shot() { gdbus call --session --dest org.gnome.Shell.Screenshot --object-path /org/gnome/Shell/Screenshot \
  --method org.gnome.Shell.Screenshot.Screenshot false false "$1"; }
export WAYLAND_DISPLAY=wayland-0
shot /tmp/gnome-empty.png
if command -v orisona-desk >/dev/null; then orisona-desk --scripted-engine > /tmp/app.log 2>&1 & else python3 /opt/trial/sni_item.py > /tmp/app.log 2>&1 & fi
app=$!
sleep 12
shot /tmp/gnome-icon.png
gdbus call --session --dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.ListNames > /tmp/names.txt
orisona-desk --toggle >> /tmp/toggle.log 2>&1
sleep 4
shot /tmp/gnome-toggle.png
[ -n "${TRIAL_HOLD:-}" ] && sleep "$TRIAL_HOLD"
kill $app; sleep 1; kill $shell; wait
