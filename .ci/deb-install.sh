#!/usr/bin/env bash
# Installs a built package with apt into a fresh minimal root of a Debian release and starts the
# installed app there: what the package's Depends bring in must be all the app needs (its Qt
# platform, image and icon plugins, its QML modules).
#   .ci/deb-install.sh SUITE PACKAGE.deb      (SUITE: bookworm, trixie, ...)
# The minimal root is made once under ORISONA_CI_CACHE (default /var/cache/orisona-ci) and
# copied for each check; the copy is removed afterwards.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SUITE PACKAGE.deb" >&2; exit 2; }
suite=$1
deb=$(readlink -f "$2")
[ -f "$deb" ] || { echo "deb-install: no file $2" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
. "$here/roots.sh"
cache=${ORISONA_CI_CACHE:-/var/cache/orisona-ci}
base=$cache/$suite-minbase
root=$cache/$suite-debcheck

mkdir -p "$cache"
exec 8>"$cache/$suite-debcheck.lock"
flock 8
ci_make_minbase "$suite" "$base"

mounted=()
cleanup() {
  local i
  ci_kill_inside "$root"
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
  ci_remove_root "$root"
}
ci_remove_root "$root"
trap cleanup EXIT
trap 'exit 130' INT TERM
cp -a "$base" "$root"
mount -t proc proc "$root/proc"; mounted+=("$root/proc")
for d in /dev /dev/pts; do mount --bind "$d" "$root$d"; mounted+=("$root$d"); done
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")
inside=(chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)

# A daemon or app started inside that outlived a killed check must not keep holding the lock
# (or the caller's): every later check would wait for it forever.
in_root() { "${inside[@]}" "$@" 8>&- 9>&-; }

before=$(in_root dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii')
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "/tmp/$name" >"$root/tmp/apt.log" 2>&1 || {
  cat "$root/tmp/apt.log" >&2; echo "deb-install: apt could not install $name on $suite" >&2; exit 1; }
after=$(in_root dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii')
echo "deb-install: $name installed on $suite with $((after - before)) packages"

# The plugins the app loads by name, which no library dependency would pull in.
fail=0
for pattern in platforms/libqxcb.so platforms/libqwayland-generic.so imageformats/libqsvg.so iconengines/libqsvgicon.so; do
  compgen -G "$root/usr/lib/*/qt6/plugins/$pattern" >/dev/null || {
    echo "deb-install: Qt's plugin $pattern is missing after the install" >&2; fail=1; }
done

# The installed app starts: a second start is answered by the first once its views are built
# (their QML modules and images found) and its event loop runs.
run=("${inside[@]}" XDG_RUNTIME_DIR=/tmp/run HOME=/tmp/home QT_QPA_PLATFORM=offscreen DISPLAY=:0)
in_root mkdir -m 700 -p /tmp/run /tmp/home
# Started directly (not through in_root) so that $! is the app's own process.
"${run[@]}" /usr/bin/orisona-desk --scripted-engine >"$root/tmp/app.log" 2>&1 8>&- 9>&- &
app=$!
answered=0
for _ in $(seq 60); do
  kill -0 "$app" 2>/dev/null || break
  if "${run[@]}" timeout 30 /usr/bin/orisona-desk 2>>"$root/tmp/app.log" 8>&- 9>&- | grep -q "already running"; then
    answered=1
    break
  fi
done
kill -0 "$app" 2>/dev/null && { kill "$app"; wait "$app" || true; }
if ((!answered)); then
  echo "deb-install: the installed app did not start and answer" >&2; fail=1
fi
if grep -E "Unsupported image format|is not installed|Cannot load library|Could not find the Qt platform plugin|Error decoding" "$root/tmp/app.log" >&2; then
  echo "deb-install: the installed app reported missing parts" >&2; fail=1
fi
((!fail)) || { echo "--- app output:" >&2; cat "$root/tmp/app.log" >&2; exit 1; }
echo "deb-install: the app installed from $name on $suite started"
