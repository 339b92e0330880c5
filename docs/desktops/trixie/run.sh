#!/usr/bin/env bash
# From the host: builds the app in the Debian 13 root, installs it there under /usr/local, then
# runs one desktop's trial headless and copies its screenshots out.
#   docs/desktops/trixie/run.sh install    the desktops' packages (once; --no-install-recommends)
#   docs/desktops/trixie/run.sh build      the app alone, Release, then `cmake --install`
#   docs/desktops/trixie/run.sh gnome48|kde6|sway [ARGS]   a trial; shots land in $cache/trixie-build/desktops/
# The root is the CI's Debian 13 root recipe (.ci/debian13.sh) with a cache of its own, so a CI run
# elsewhere on the machine is not disturbed.
set -euo pipefail
cd "$(dirname "$0")/../../.."
export ORISONA_CI_CACHE=${ORISONA_CI_CACHE:-/var/tmp/orisona-desktop}
step=${1:?usage: run.sh install|build|gnome48|kde6|sway}
shift
case "$step" in
  install)
    .ci/debian13.sh bash -c 'bash scripts/deps.sh run && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends xdg-desktop-portal xdg-desktop-portal-gnome gnome-shell \
      gnome-shell-extension-appindicator gnome-settings-daemon gnome-control-center dbus-user-session \
      python3-gi gir1.2-glib-2.0 kwin-wayland plasma-workspace plasma-desktop xdg-desktop-portal-kde kglobalacceld \
      sway waybar grim wtype' ;;
  build)
    .ci/debian13.sh bash -c 'bash scripts/build.sh app && cmake --install build --prefix /usr/local >/dev/null' ;;
  gnome48|kde6|sway)
    .ci/debian13.sh bash docs/desktops/trixie/session.sh "$step" "$@" ;;
  *)
    echo "usage: $0 install|build|gnome48|kde6|sway" >&2; exit 2 ;;
esac
