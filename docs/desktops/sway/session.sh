#!/bin/bash
# Inside the user's D-Bus session: sway (wlroots) headless with waybar's tray, the app natively on
# Wayland. sway has no GlobalShortcuts portal: the hot key is sway's own binding of the command the
# app's Settings names. Keys come from wtype (the virtual-keyboard protocol); sway's headless
# backend has no pointer, so a click is the Activate a tray host sends. grim takes the pictures.
set -u
out=$TRIAL_OUT
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
app=${TRIAL_APP:-orisona-desk}
mkdir -p ~/.config/waybar
cat > ~/.config/waybar/config <<JSON
{"position": "top", "height": 28, "modules-left": ["sway/workspaces"], "modules-right": ["tray", "clock"],
 "tray": {"icon-size": 18, "spacing": 8}}
JSON
cat > "$out/sway.conf" <<CONF
output HEADLESS-1 resolution 1280x800
bar {
  swaybar_command waybar
}
bindsym Ctrl+Alt+b exec $app --toggle
CONF
sway -c "$out/sway.conf" > "$out/sway.log" 2>&1 &
sway=$!
for i in $(seq 120); do ls $XDG_RUNTIME_DIR/sway-ipc.*.sock >/dev/null 2>&1 && [ -S $XDG_RUNTIME_DIR/wayland-1 -o -S $XDG_RUNTIME_DIR/wayland-0 ] && break; sleep 0.5; done
export SWAYSOCK=$(ls $XDG_RUNTIME_DIR/sway-ipc.*.sock | head -1)
export WAYLAND_DISPLAY=$(basename $(ls $XDG_RUNTIME_DIR/wayland-[0-9] | head -1))
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP SWAYSOCK
say() { echo "$*" | tee -a "$out/scenario.log"; }
ours() { swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    if n.get("app_id") == "app.orisonadesk.OrisonaDesk" and n.get("visible"):
        r = n["rect"]; print("popover", r["x"], r["y"], r["width"], r["height"], "focused" if n["focused"] else "not focused", "floating" if n["type"] == "floating_con" else n["type"], "wayland" if n.get("shell") == "xdg_shell" else n.get("shell"))
    for c in n.get("nodes", []) + n.get("floating_nodes", []): walk(c)
walk(json.load(sys.stdin))'; }
waitfor() { for i in $(seq 40); do eval "$1" && return 0; sleep 0.3; done; say "TIMEOUT: $1"; return 1; }
: > "$out/scenario.log"
sleep 3
grim "$out/00-empty.png"
"$app" --scripted-engine > "$out/app-1.log" 2>&1 &
pid=$!
waitfor 'gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null | grep -q /'
item=$(gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems | grep -o "'[^']*'" | head -1 | tr -d "'")
say "item $item"
sleep 4
grim "$out/10-icon.png"
grim -g "1000,0 280x28" "$out/11-icon-bar.png"
# What waybar sends on a left click.
gdbus call --session --dest ${item%%/*} --object-path /${item#*/} --method org.kde.StatusNotifierItem.Activate 1200 14 >/dev/null
waitfor '[ -n "$(ours)" ]'
say "Activate: $(ours)"
sleep 1.5
grim "$out/20-popover.png"
wtype Sam
sleep 1
grim "$out/21-typed.png"
wtype -k Escape
waitfor '[ -z "$(ours)" ]' && say "Escape closed it"
# sway's binding of the app's --toggle (what Settings tells a sway user to add).
wtype -M ctrl -M alt b -m alt -m ctrl
waitfor '[ -n "$(ours)" ]' && say "Ctrl+Alt+B (sway binding): $(ours)"
sleep 1.5
grim "$out/30-hot-key.png"
wtype -M ctrl -M alt b -m alt -m ctrl
waitfor '[ -z "$(ours)" ]' && say "Ctrl+Alt+B again closed it"
grep -i "hot key" "$out/app-1.log" | tee -a "$out/scenario.log"
kill $pid; wait $pid
kill $sway; wait $sway
