#!/usr/bin/env bash
# Runs chat_tree.py the way Orca would see the app: an X server (Xvfb), a D-Bus session of its
# own, the accessibility bus from at-spi2-core's launcher, and Qt's AT-SPI bridge switched on.
#   run_chat_tree.sh <orisona-desk binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in xvfb-run dbus-run-session dbus-send /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' || { echo "missing python3-pyatspi (scripts/deps.sh installs it)" >&2; exit 1; }
exec xvfb-run -a -n $((200 + RANDOM % 600)) -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  launcher=$!
  trap "kill $launcher 2>/dev/null || true" EXIT
  # The launcher owns its name before anyone asks for the accessibility bus (else D-Bus would
  # start a second launcher). Waited for as long as it takes, while the launcher runs.
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q "boolean true"; do
    kill -0 $launcher 2>/dev/null || { echo "at-spi-bus-launcher ended" >&2; exit 1; }
    sleep 0.1
  done
  /usr/bin/python3 "$0" "$1"
' "$here/chat_tree.py" "$1"
