#!/usr/bin/env bash
# Configures and builds into build/ (incremental on later runs).
#   scripts/build.sh       everything: the app, tests, benchmarks and tools (scripts/test.sh)
#   scripts/build.sh app   the app alone (scripts/run.sh): a first configure leaves out the tests,
#                          benchmarks and tools, whose packages `scripts/deps.sh run` does not
#                          install; a tree configured with them keeps them, and only the app is built
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
jobs=$(nproc 2>/dev/null || echo 2)
args=(-S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release)
# Cache hits across clones: paths inside the checkout are hashed relative to it, and the
# sanitizer build's debug information does not key the cache on the build folder.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
command -v ccache >/dev/null 2>&1 && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
case "$mode" in
  app)
    [ -f build/CMakeCache.txt ] || args+=(-DORISONA_BUILD_TESTS=OFF -DORISONA_BUILD_BENCH=OFF -DORISONA_BUILD_TOOLS=OFF)
    cmake "${args[@]}"
    cmake --build build --parallel "$jobs" --target orisona-desk
    ;;
  all)
    cmake "${args[@]}" -DORISONA_BUILD_TESTS=ON -DORISONA_BUILD_BENCH=ON -DORISONA_BUILD_TOOLS=ON
    cmake --build build --parallel "$jobs"
    ;;
  *)
    echo "usage: $0 [app]" >&2
    exit 2
    ;;
esac
