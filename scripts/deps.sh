#!/usr/bin/env bash
# Installs every package the build, the app and the tests need on Debian 12.
# Safe to run again: apt-get skips what is installed, npm ci is skipped when the lock is satisfied.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ccache
  # fuzzing (libFuzzer with the sanitizers; scripts/fuzz.sh)
  clang-14 libclang-rt-14-dev
  # Qt 6 and its QML modules
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qttest qml6-module-qtquick-dialogs
  qt6-svg-dev qcoro-qt6-dev libgl-dev libqt6svg6
  # runtime
  libhwy-dev libsimdjson-dev libpcre2-dev libcurl4-openssl-dev libssl-dev
  # platform services
  libespeak-ng-dev espeak-ng-data libpulse-dev pulseaudio libxcb1-dev libxcb-keysyms1-dev iproute2
  # icons
  fonts-material-design-icons-iconfont
  # serif faces of the chat screens (bundled at build time)
  fonts-dejavu-core fonts-dejavu-extra
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-numpy
  xvfb xauth xdotool trayer openbox x11-utils dbus-daemon
  # test only: the screen-reader test reads the app through AT-SPI (bus launcher, pyatspi)
  at-spi2-core python3-pyatspi
  # the loopback model hub of the hub tests (python3 http.server + ssl, certificates made with openssl)
  python3 openssl
  # packaging: the .deb and its checks
  dpkg-dev lintian desktop-file-utils appstream librsvg2-bin
  # Bible converter (tool only)
  sword-text-kjv libsword-dev diatheke
)

missing=()
# Node.js and npm may come from outside Debian (as on the CI machines); take Debian's only when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Test oracles (never committed; installed from the lock file).
if [ -f tests/oracle/package.json ]; then
  ( cd tests/oracle
    if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
      npm ci --no-audit --no-fund --loglevel=error
    fi )
fi
