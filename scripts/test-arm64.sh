#!/usr/bin/env bash
# The runtime on 64-bit ARM: installs the cross compiler, qemu-user and the arm64 development
# packages (Debian multiarch), cross-builds the runtime, orisona-llm and the runtime's tests into
# build-arm64/ (the arm64 preset; the Qt app is not built) and runs those tests under
# qemu-aarch64 through ctest, which prints its summary at the end. Extra arguments go to ctest.
# The tests' oracles (numpy, the npm packages) run on the host.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

host_packages=(
  cmake ninja-build pkg-config ccache g++-aarch64-linux-gnu qemu-user
  # the oracles and the loopback hub of the tests
  python3 python3-numpy openssl
  # simdjson's header: libsimdjson-dev exists for one architecture at a time, and the host's
  # build needs it, so the cross build uses this header with the arm64 library below
  "libsimdjson-dev:$(dpkg --print-architecture)"
)
arm64_packages=(
  libhwy-dev:arm64 libpcre2-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libsimdjson14:arm64
)
command -v npm >/dev/null 2>&1 || host_packages+=(nodejs npm)

dpkg --print-foreign-architectures | grep -qx arm64 || $SUDO dpkg --add-architecture arm64
missing=()
for p in "${host_packages[@]}" "${arm64_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  $SUDO apt-get update -qq
  # --no-remove: a package of one architecture must never replace the host's (some -dev
  # packages cannot be installed for two at once); apt stops instead.
  $SUDO apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
fi
if [ -f tests/oracle/package.json ]; then
  ( cd tests/oracle
    if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
      npm ci --no-audit --no-fund --loglevel=error
    fi )
fi

jobs=$(nproc 2>/dev/null || echo 2)
launcher=()
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
start=$SECONDS
cmake --preset arm64 "${launcher[@]}" >/dev/null
cmake --build build-arm64 --parallel "$jobs"
built=$SECONDS
echo "arm64: cross build took $((built - start)) s"

# qemu's "max" CPU model has every extension it emulates (SVE, SVE2 and i8mm among them); the
# kernel tests run once more on a Neoverse N1 model (SDOT, no SMMLA) and on a Cortex-A53 model
# (neither) (see tests/runtime/CMakeLists.txt).
# ctest's summary, with the time the tests took, closes the output.
export QEMU_CPU=max
ctest --preset arm64 --parallel "$jobs" "$@"
