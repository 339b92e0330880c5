# Helpers for the CI stages that work in Debian roots (sourced; needs root for chroot and mounts).

# The mirror the host's apt uses (deb822 or one-line format), first non-security entry.
ci_mirror() {
  local m=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    m=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  echo "${m:-http://deb.debian.org/debian}"
}

# Ends every process whose root directory is $1 (what a run started inside it: Xvfb, D-Bus, the
# AT-SPI bus, a test cut short), by process id: first asked, then forced.
ci_kill_inside() {
  local root sig pids p alive
  root=$(readlink -f "$1")
  for sig in TERM KILL; do
    mapfile -t pids < <(find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" 2>/dev/null | cut -d/ -f3)
    ((${#pids[@]})) || return 0
    kill -"$sig" "${pids[@]}" 2>/dev/null || true
    # Gone once none of them is left (a few seconds at most after TERM).
    for _ in {1..50}; do
      alive=0
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
      ((alive)) || break
      sleep 0.1
    done
  done
}

# Unmounts whatever a killed earlier run (or debootstrap) left mounted below $1, deepest first,
# so that no rm below ever reaches the host's /dev or /sys.
ci_unmount_below() {
  local m
  while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done < <(awk -v p="$1/" 'index($2, p) == 1 {print $2}' /proc/mounts | sort -r)
  if awk -v p="$1/" 'index($2, p) == 1 {found = 1} END {exit !found}' /proc/mounts; then
    echo "ci: something is still mounted below $1" >&2
    return 1
  fi
}

# A minimal root of release $1 in $2, made once with debootstrap from the host's mirror (the
# host's own apt settings copied in: proxies, snapshot mirrors), kept for later runs.
ci_make_minbase() {
  local suite=$1 dir=$2 m f
  [ -f "$dir/.orisona-root-ready" ] && return 0
  ci_unmount_below "$dir.partial"
  command -v debootstrap >/dev/null || { apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap; }
  m=$(ci_mirror)
  echo "ci: making a $suite root in $dir from $m"
  rm -rf "$dir.partial"
  mkdir -p "$(dirname "$dir")"
  debootstrap --variant=minbase "$suite" "$dir.partial" "$m" >"$dir.debootstrap.log" 2>&1 || {
    tail -20 "$dir.debootstrap.log" >&2; echo "ci: debootstrap of $suite failed" >&2; return 1; }
  printf 'deb %s %s main\ndeb %s %s-updates main\n' "$m" "$suite" "$m" "$suite" >"$dir.partial/etc/apt/sources.list"
  # Files that come with a package stay the root's own (else dpkg asks about them).
  for f in /etc/apt/apt.conf.d/*; do
    if [ -f "$f" ] && ! dpkg-query -S "$f" >/dev/null 2>&1; then
      cp -a "$f" "$dir.partial/etc/apt/apt.conf.d/"
    fi
  done
  touch "$dir.partial/.orisona-root-ready"
  mv "$dir.partial" "$dir"
}
