#!/bin/bash
# Runs as root inside the Debian 13 root: a private system bus with a logind stand-in (GNOME Shell
# and KWin ask for org.freedesktop.login1 at start), then the desktop's trial script as the user
# "tester" inside its own D-Bus session. Screenshots and logs go to build/desktops/<desktop>/.
set -u
desktop=$1; shift
here=/src/orisona/docs/desktops
out=/src/orisona/build/desktops/$desktop
id tester >/dev/null 2>&1 || useradd -m -u 1000 -s /bin/bash tester
mkdir -p "$out" /run/dbus /run/user/1000
chown tester:tester "$out" /run/user/1000; chmod 700 /run/user/1000
cp $here/trixie/trial-login1.conf /etc/dbus-1/system.d/
rm -f /run/dbus/system_bus_socket /run/dbus/pid
dbus-daemon --system --fork
python3 $here/trixie/login1.py & login1=$!
until gdbus call --system --dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.NameHasOwner \
  org.freedesktop.login1 2>/dev/null | grep -q true; do sleep 0.5; done
su - tester -c "env XDG_RUNTIME_DIR=/run/user/1000 TRIAL_OUT=$out TRIAL_ARGS='$*' TRIAL_APP=${TRIAL_APP:-orisona-desk} dbus-run-session -- bash $here/$desktop/session.sh"
rc=$?
kill $login1 $(cat /run/dbus/pid) 2>/dev/null
exit $rc
