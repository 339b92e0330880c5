#!/usr/bin/env bash
# Installs the Debian packages the project needs (Debian 12 and 13), in two lists:
#   scripts/deps.sh run    what building and running the app needs (scripts/run.sh)
#   scripts/deps.sh test   that and what the tests, benchmarks, fuzzers, packaging and tools need
#                          (scripts/test.sh; the default)
# Safe to run again: apt-get skips what is installed, npm ci is skipped when the lock is satisfied.
# Names that differ between releases are picked by what the release's package lists hold.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# Package lists are needed to ask what the release has; a fresh machine has none yet.
lists_fresh=0
update_lists() {
  ((lists_fresh)) && return 0
  $SUDO apt-get update -qq
  lists_fresh=1
}
compgen -G "/var/lib/apt/lists/*_Packages" >/dev/null || update_lists
# True when the release has a package of that name (installable, not only mentioned).
available() {
  [ -n "$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '(none)')" ]
}
# The release's default clang (the version its `clang` package depends on: 14 on Debian 12,
# 19 on Debian 13); libFuzzer comes with that version's compiler runtime.
clang_version() {
  apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -1
}

# Building and running the app.
run_packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache
  # Qt 6 and its QML modules (qmlimportscanner of the -tools package lists the app's QML imports)
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qt6-svg-dev qcoro-qt6-dev libgl-dev libqt6svg6
  # native Wayland sessions (without it the app runs through XWayland)
  qt6-wayland
  # runtime
  libhwy-dev libsimdjson-dev libpcre2-dev libcurl4-openssl-dev libssl-dev
  # platform services
  libespeak-ng-dev espeak-ng-data libpulse-dev libxcb1-dev libxcb-keysyms1-dev
  # icons (the symbol font, and rsvg-convert for the app icon's sizes)
  fonts-material-design-icons-iconfont librsvg2-bin
  # serif faces of the chat screens (bundled at build time)
  fonts-dejavu-core fonts-dejavu-extra
)

# Tests, benchmarks, fuzzing, packaging and developer tools.
test_packages=(
  git
  # fuzzing (libFuzzer with the sanitizers; scripts/fuzz.sh): clang, and the compiler runtime of
  # the release's clang version (added below)
  clang
  # tests and benchmarks
  qml6-module-qttest libgtest-dev libgmock-dev libbenchmark-dev python3 python3-numpy
  xvfb xauth xdotool trayer openbox x11-utils dbus-daemon
  # the GNOME custom-shortcut test: gsettings and GNOME's media-keys schema (over a keyfile backend)
  libglib2.0-bin gnome-settings-daemon-common
  # a sound server for the playback test; network namespaces for the network monitor's tests
  pulseaudio iproute2
  # test only: the screen-reader test reads the app through AT-SPI (bus launcher, pyatspi)
  at-spi2-core python3-pyatspi
  # test only: the export test reads its Markdown back with GitHub's CommonMark parser
  cmark-gfm
  # the loopback model hub of the hub tests (python3 http.server + ssl, certificates made with openssl)
  python3 openssl
  # packaging: the .deb and its checks
  dpkg-dev lintian desktop-file-utils appstream
  # Bible converter (tool only)
  sword-text-kjv libsword-dev diatheke
  # the Reina-Valera 1909 the Spanish text is converted from (tool, and the tests' diatheke check)
  sword-text-sparv
)

# Qt's SVG image and icon-engine plugins: inside libqt6svg6 on Debian 12, a package of their own
# from Qt 6.8 on (Debian 13), which --no-install-recommends would otherwise leave out.
if available qt6-svg-plugins; then run_packages+=(qt6-svg-plugins); fi

case "$mode" in
  run) packages=("${run_packages[@]}") ;;
  test)
    packages=("${run_packages[@]}" "${test_packages[@]}")
    clang=$(clang_version)
    [ -n "$clang" ] || { update_lists; clang=$(clang_version); }
    if [ -z "$clang" ]; then
      echo "deps.sh: this release's package lists name no clang version" >&2
      exit 1
    fi
    packages+=("libclang-rt-$clang-dev")
    # Node.js and npm (the test oracles) may come from outside Debian (as on the CI machines);
    # take Debian's only when absent.
    command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
    ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  update_lists
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Test oracles (never committed; installed from the lock file).
if [ "$mode" = test ] && [ -f tests/oracle/package.json ]; then
  ( cd tests/oracle
    if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
      npm ci --no-audit --no-fund --loglevel=error
    fi )
fi
