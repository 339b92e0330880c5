#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (the "asan" preset,
# build-asan/) and runs every test under them; any report fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
# Cache hits across clones: paths inside the checkout are hashed relative to it, and the
# sanitizer build's debug information does not key the cache on the build folder.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset asan "${launcher[@]}"
cmake --build build-asan --parallel "$(nproc 2>/dev/null || echo 2)"
# The test preset sets ASAN_OPTIONS and UBSAN_OPTIONS (leaks checked, every report fatal).
ctest --preset asan --parallel "$(nproc 2>/dev/null || echo 2)" "$@"
