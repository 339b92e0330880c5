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
  root=$(realpath -m -- "$1")
  for sig in TERM KILL; do
    # Compared as strings: the root's path may hold spaces or glob characters.
    pids=()
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && pids+=("${p#/proc/}")
    done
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
  local dir m left
  # The kernel lists mount points with their real path (symlinks resolved, no "//") and with
  # space, tab, newline and backslash written as octal escapes: compare in that form.
  dir=$(realpath -m -- "$1") || return 1
  case $dir in
    *$'\n'*) echo "ci: refusing a path with a newline: $1" >&2; return 1 ;;
  esac
  while IFS= read -r m; do
    [ -n "$m" ] || continue
    umount "$m" 2>/dev/null || umount -l "$m"
  done < <(ci_mounts_below "$dir" | sort -r)
  left=$(ci_mounts_below "$dir")
  if [ -n "$left" ]; then
    echo "ci: something is still mounted below $1: $left" >&2
    return 1
  fi
}

# The mount points strictly below the real path $1, one a line, unescaped.
ci_mounts_below() {
  # Passed through the environment: awk -v would read backslashes in the path as escapes.
  CI_BELOW="$1/" awk '
    function unescape(s,   out) {
      out = ""
      while (match(s, /\\[0-7][0-7][0-7]/)) {
        out = out substr(s, 1, RSTART - 1) \
          sprintf("%c", substr(s, RSTART + 1, 1) * 64 + substr(s, RSTART + 2, 1) * 8 + substr(s, RSTART + 3, 1))
        s = substr(s, RSTART + 4)
      }
      return out s
    }
    { t = unescape($2); if (index(t, ENVIRON["CI_BELOW"]) == 1) print t }' /proc/mounts
}

# Removes a root tree once nothing is mounted below it; never crosses into another file system
# even so (a bind mount that appeared after the check).
ci_remove_root() {
  ci_unmount_below "$1" || return 1
  rm -rf --one-file-system -- "$1"
}

# A minimal root of release $1 in $2, made once with debootstrap from the host's mirror (the
# host's own apt settings copied in: proxies, snapshot mirrors), kept for later runs.
ci_make_minbase() {
  local suite=$1 dir=$2 m f
  [ -f "$dir/.orisona-root-ready" ] && return 0
  command -v debootstrap >/dev/null || { apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap; }
  m=$(ci_mirror)
  echo "ci: making a $suite root in $dir from $m"
  ci_remove_root "$dir.partial"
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
