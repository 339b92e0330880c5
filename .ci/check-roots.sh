#!/usr/bin/env bash
# Checks the CI root helpers against what an unlucky machine does to them (needs root; a few
# seconds, no network):
#  - a root left with a bind mount inside by a killed run is removed without reaching into what
#    was bind-mounted, whatever its path looks like (spaces, a symlink, "//", a backslash);
#  - a run of .ci/debian13.sh killed outright while something it started in the root still runs
#    does not keep the next run waiting for the lock;
#  - a failure inside the root fails the run; a run stopped with TERM cleans up after itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/roots.sh"
work=$(mktemp -d /tmp/orisona-check-roots.XXXXXX)
fails=0
daemon_root=""
finish() {
  [ -z "$daemon_root" ] || ci_kill_inside "$daemon_root"
  ci_unmount_below "$work" || true
  rm -rf --one-file-system -- "$work"
}
trap finish EXIT
fail() { echo "check-roots: FAIL: $*" >&2; fails=$((fails + 1)); }

# --- removal of a root with something still mounted inside ---
mkdir -p "$work/host-dev" "$work/real"
ln -s "$work/real" "$work/link"
while IFS='|' read -r label base; do
  [ -n "$label" ] || continue
  touch "$work/host-dev/node"
  mkdir -p "$base/root/dev"
  mount --bind "$work/host-dev" "$base/root/dev"
  ci_remove_root "$base/root" || true
  [ -f "$work/host-dev/node" ] || fail "$label: the removal deleted what was bind-mounted"
  [ -z "$(ci_mounts_below "$(realpath -m "$base")")" ] || fail "$label: still mounted"
  [ ! -e "$base/root" ] || fail "$label: the root is still there"
  ci_unmount_below "$work" >/dev/null 2>&1 || true
done <<EOF
plain path|$work/plain
path with a space|$work/with space
path through a symlink|$work/link
path with a doubled slash|$work/real//
path with a backslash|$work/back\\slash
EOF

# --- the lock after a run killed while a process it started in the root still runs ---
cache="$work/cache dir"
root="$cache/trixie-root"
mkdir -p "$root"/{bin,etc,tmp,proc} "$root/lib/x86_64-linux-gnu" "$root/lib64"
# A root just big enough for the helper to run commands in: bash, env and sleep with their libraries.
for f in /bin/bash /usr/bin/env /bin/sleep; do
  cp "$f" "$root/bin/"
  while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done < <(ldd "$f" | grep -o '/[^ ]*' | sort -u)
done
mkdir -p "$root/usr"
ln -s ../bin "$root/usr/bin"
touch "$root/.orisona-root-ready"
daemon_root=$root
ORISONA_CI_CACHE=$cache bash "$here/debian13.sh" bash -c \
  'sleep 1000 </dev/null >/dev/null 2>&1 & echo started >/tmp/started; exec sleep 1000' &
first=$!
# The run is inside once its command wrote the marker.
for _ in $(seq 3000); do
  [ -f "$root/tmp/started" ] && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
if [ -f "$root/tmp/started" ]; then
  kill -KILL "$first"
  wait "$first" 2>/dev/null || true
  # A run that cannot take the lock waits forever: the timeout only turns that into a failure.
  if ORISONA_CI_CACHE=$cache timeout 600 bash "$here/debian13.sh" true >"$work/second.log" 2>&1; then
    :
  else
    cat "$work/second.log" >&2
    fail "the run after a killed one did not get the lock"
  fi
else
  fail "the first run never started its command in the root"
fi

# A command failing inside the root fails the run with its status; a run stopped with TERM
# leaves nothing mounted and nothing running in the root.
rc=0
ORISONA_CI_CACHE=$cache bash "$here/debian13.sh" bash -c 'exit 3' >"$work/third.log" 2>&1 || rc=$?
((rc == 3)) || { cat "$work/third.log" >&2; fail "a command that failed inside ended the run with $rc, not 3"; }
rm -f "$root/tmp/started"
ORISONA_CI_CACHE=$cache bash "$here/debian13.sh" bash -c \
  'sleep 1000 </dev/null >/dev/null 2>&1 & echo started >/tmp/started; exec sleep 1000' >/dev/null 2>&1 &
run=$!
for _ in $(seq 3000); do
  [ -f "$root/tmp/started" ] && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
[ -f "$root/tmp/started" ] || fail "the run to stop never started its command in the root"
kill -TERM "$run"
rc=0
wait "$run" || rc=$?
((rc != 0)) || fail "a run stopped with TERM ended with status 0"
[ -z "$(ci_mounts_below "$(realpath -m "$root")")" ] || fail "a run stopped with TERM left mounts in the root"
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/root" 2>/dev/null)" != "$(realpath -m "$root")" ] || {
    fail "a run stopped with TERM left process ${p#/proc/} running in the root"; break; }
done

((fails == 0)) || { echo "check-roots: $fails failure(s)" >&2; exit 1; }
echo "check-roots: all passed"
