#!/usr/bin/env bash
# Crash and fault trials of the store files.
#
#   store_kill_trials.sh <store_crash_writer> kills <count> [work folder]
#     Starts a writer of conversations and journal entries on a copy of a seeded data folder,
#     kills it with SIGKILL at a random moment, and checks that both files decode and hold
#     every write the writer had acknowledged. Repeated <count> times.
#   store_kill_trials.sh <store_crash_writer> faults [work folder]
#     A full disk and a read-only data folder: the write fails, says why, and the file on disk
#     is byte for byte the old one. As root: a small tmpfs (filled, then remounted read-only).
#     Otherwise: a file-size limit and a folder without write permission.
set -euo pipefail
writer=$1
mode=$2
export QT_QPA_PLATFORM=offscreen

seedInto() {
  rm -rf "$1"
  mkdir -p "$1"
  "$writer" --write "$1" "$1/ack" --max-writes 30 >/dev/null
  "$writer" --verify "$1" "$1/ack" >/dev/null
}

if [ "$mode" = kills ]; then
  count=$3
  work=${4:-$(mktemp -d)}
  mkdir -p "$work"
  seedInto "$work/seed"
  failures=0 acknowledged=0 withWrites=0
  for ((t = 1; t <= count; t++)); do
    dir=$work/trial
    rm -rf "$dir"
    cp -a "$work/seed" "$dir"
    before=$(wc -l <"$dir/ack")
    "$writer" --write "$dir" "$dir/ack" &
    pid=$!
    # A random moment between 20 and 180 ms after the start (loading takes the first part).
    sleep "0.$(printf '%03d' $((20 + RANDOM % 160)))"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if ! out=$("$writer" --verify "$dir" "$dir/ack" 2>&1); then
      failures=$((failures + 1))
      echo "trial $t: $out" >&2
      cp -a "$dir" "$work/failed-$t"
    fi
    after=$(wc -l <"$dir/ack")
    [ "$after" -gt "$before" ] && withWrites=$((withWrites + 1))
    acknowledged=$((acknowledged + after - before))
  done
  echo "kill trials: $count kills ($withWrites during writing), $acknowledged acknowledged writes, $failures failures"
  [ "$failures" -eq 0 ]
  exit
fi

if [ "$mode" != faults ]; then
  echo "usage: $0 <writer> kills <count> [work] | faults [work]" >&2
  exit 2
fi
work=${3:-$(mktemp -d)}
mkdir -p "$work"
status=0
# expectRefusal <label> <data folder> <command prefix...>: one write must fail, name its reason,
# and leave both files unchanged.
expectRefusal() {
  local label=$1 dir=$2
  shift 2
  local files=("$dir/OrisonaDesk/conversations.json" "$dir/OrisonaDesk/journal.json")
  local sums
  sums=$(cat "${files[@]}" | sha256sum)
  local rc=0 err
  err=$("$@" "$writer" --write "$dir" "$work/ack-$label" --max-writes 3 2>&1 >/dev/null) || rc=$?
  if [ "$rc" -ne 3 ]; then
    echo "$label: the write did not fail (exit $rc): $err" >&2
    status=1
  elif ! grep -q "Could not save .* the file on disk is unchanged" <<<"$err"; then
    echo "$label: the failure was not reported: $err" >&2
    status=1
  elif [ "$(cat "${files[@]}" | sha256sum)" != "$sums" ]; then
    echo "$label: the old file changed" >&2
    status=1
  else
    echo "$label: refused, old files intact; said: $(grep -m1 "Could not save" <<<"$err")"
  fi
  "$writer" --verify "$dir" "$dir/ack" >/dev/null || { echo "$label: old file no longer verifies" >&2; status=1; }
}

if [ "$(id -u)" -eq 0 ] && mnt=$(mktemp -d) && mount -t tmpfs -o size=256k tmpfs "$mnt" 2>/dev/null; then
  trap 'umount "$mnt" 2>/dev/null || true' EXIT
  seedInto "$mnt/data"
  # Fill what is left of the disk.
  dd if=/dev/zero of="$mnt/filler" bs=4k 2>/dev/null || true
  expectRefusal "full disk" "$mnt/data"
  rm -f "$mnt/filler"
  mount -o remount,ro "$mnt"
  expectRefusal "read-only data folder" "$mnt/data"
else
  seedInto "$work/data"
  size=$(($(stat -c %s "$work/data/OrisonaDesk/conversations.json") / 1024))
  # A file-size limit below the files' size: each new file is cut short, as on a full disk.
  expectRefusal "full disk" "$work/data" sh -c "ulimit -f $((size / 2)); trap '' XFSZ; exec \"\$@\"" sh
  chmod a-w "$work/data/OrisonaDesk"
  expectRefusal "read-only data folder" "$work/data"
  chmod u+w "$work/data/OrisonaDesk"
fi
exit $status
