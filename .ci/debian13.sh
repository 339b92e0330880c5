#!/usr/bin/env bash
# Builds the app and runs the release tests inside a Debian 13 (trixie) root.
#   .ci/debian13.sh            make the root when missing, copy the checkout in, install, build, test
#   .ci/debian13.sh shell      an interactive shell in the root (mounts as for a run)
#   .ci/debian13.sh CMD...     run CMD in the copied checkout inside the root
# The root, its ccache and the build tree live outside the clone, under ORISONA_CI_CACHE
# (default /var/cache/orisona-ci), so later runs reuse them; from nothing it is made with
# debootstrap from this machine's own Debian mirror. Needs root (chroot, mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
cache=${ORISONA_CI_CACHE:-/var/cache/orisona-ci}
# Another suite (bookworm, say) can be tried the same way; its root and build tree are its own.
suite=${ORISONA_CI_SUITE:-trixie}
root=$cache/$suite-root

. "$src/.ci/roots.sh"

make_root() {
  [ -f "$root/.orisona-root-ready" ] && return 0
  ci_make_minbase "$suite" "$root.partial-base"
  ci_remove_root "$root.partial"
  mv "$root.partial-base" "$root.partial"
  rm "$root.partial/.orisona-root-ready"
  # en_US.UTF-8 is what the tests pin; minbase generates no locale.
  chroot "$root.partial" /bin/sh -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends locales ca-certificates >/dev/null &&
    sed -i "s/^# *en_US.UTF-8/en_US.UTF-8/" /etc/locale.gen && locale-gen >/dev/null' 9>&-
  touch "$root.partial/.orisona-root-ready"
  mv "$root.partial" "$root"
}

mounted=()
unmount_all() {
  local i
  # Nothing the run started inside the root outlives it (Xvfb, D-Bus, a test cut short).
  ci_kill_inside "$root"
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
}
bind() {  # bind SOURCE TARGET-INSIDE-ROOT
  mkdir -p "$root$2"
  mount --bind "$1" "$root$2"
  mounted+=("$root$2")
}

# One run at a time per root (a second waits): runs share the root's mounts and build tree.
mkdir -p "$cache"
exec 9>"$cache/$suite.lock"
flock 9
ci_unmount_below "$root"
make_root
trap unmount_all EXIT
trap 'exit 130' INT TERM HUP
mount -t proc proc "$root/proc"; mounted+=("$root/proc")
bind /sys /sys
bind /dev /dev
bind /dev/pts /dev/pts
bind /dev/shm /dev/shm
# The checkout: tracked files as they are in the working tree, copied (the root never writes into
# the clone); build/ and the ccache stay in the cache between runs.
mkdir -p "$cache/$suite-build" "$cache/$suite-ccache" "$root/src/orisona"
rsync_like() {
  find "$root/src/orisona" -mindepth 1 -maxdepth 1 ! -name build ! -name tests -exec rm -rf {} +
  find "$root/src/orisona/tests" -mindepth 1 -maxdepth 1 ! -name oracle -exec rm -rf {} + 2>/dev/null || true
  find "$root/src/orisona/tests/oracle" -mindepth 1 -maxdepth 1 ! -name node_modules -exec rm -rf {} + 2>/dev/null || true
  git -C "$src" ls-files -z --cached --others --exclude-standard | (cd "$src" && tar --null -T - -cf -) | tar -xf - -C "$root/src/orisona"
}
rsync_like
bind "$cache/$suite-build" /src/orisona/build
bind "$cache/$suite-ccache" /root/.cache/ccache
cp /etc/resolv.conf "$root/etc/resolv.conf"
# npm inside the root trusts what the host trusts (a proxy's CA, if any).
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/host-ca-certificates.crt" 2>/dev/null || true

env_inside=(env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  LANG=C.UTF-8 TERM="${TERM:-dumb}" NODE_EXTRA_CA_CERTS=/etc/host-ca-certificates.crt
  CCACHE_DIR=/root/.cache/ccache CCACHE_MAXSIZE=5G)
# Runs its arguments in the root. In the background, waited for: a signal to this script then
# ends the wait at once, and the EXIT trap ends what runs inside (bash would hold a trap back
# until a foreground child ends). Without the lock's descriptor: a daemon started inside that
# outlived a killed run would otherwise hold the lock, and every later run would wait forever.
inside() {
  chroot "$root" "${env_inside[@]}" "$@" 9>&- &
  wait $!
}
if [ "${1:-}" = shell ]; then
  chroot "$root" "${env_inside[@]}" /bin/bash -c 'cd /src/orisona && exec bash -i' 9>&-
elif (($#)); then
  inside /bin/bash -c 'cd /src/orisona && "$@"' bash "$@"
else
  inside /bin/bash -c '
    set -euo pipefail
    cd /src/orisona
    bash scripts/deps.sh test
    # Warning-free on this release too: a warning in what this run compiled fails the stage.
    bash scripts/build.sh 2>&1 | tee build/build-output.log
    if grep -E "warning:" build/build-output.log; then
      echo "debian13: the build printed warnings" >&2
      exit 1
    fi
    (cd build && ctest --output-on-failure --parallel "$(nproc)")
    # The package of this release, for the install check below.
    rm -rf build/deb
    (cd build && cpack -G DEB -B "$PWD/deb" >deb-cpack.log 2>&1) || { cat build/deb-cpack.log; exit 1; }'
  debs=("$cache/$suite-build"/deb/orisona-desk_*.deb)
  [ -f "${debs[0]}" ] || { echo "debian13: cpack made no package" >&2; exit 1; }
  bash "$src/.ci/deb-install.sh" "$suite" "${debs[0]}" 9>&-
  echo "debian13: the $suite stage passed"
fi
