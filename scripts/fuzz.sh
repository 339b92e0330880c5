#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz, clang, the "fuzz" preset) into build-fuzz/ and runs
# each one for the given number of seconds, starting from its seed corpus in
# tests/fuzz/corpus/<target> (new inputs go to build-fuzz/corpus/, never into the repository).
# Fails on any crash, timeout (an input running longer than 10 s) or out-of-memory (2 GB).
#   scripts/fuzz.sh [seconds per target, default 7] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-7}
shift || true
launcher=()
# Cache hits across clones: paths inside the checkout are hashed relative to it, and the
# sanitizer build's debug information does not key the cache on the build folder.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset fuzz "${launcher[@]}" >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build build-fuzz --parallel "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  work=build-fuzz/corpus/$name
  artifacts=build-fuzz/artifacts/$name/
  mkdir -p "$work" "$artifacts"
  log=build-fuzz/$t.log
  rc=0
  # -fork=0, one process: figures below come from its final stats line.
  build-fuzz/tests/fuzz/$t "$work" "tests/fuzz/corpus/$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -report_slow_units=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts" >"$log" 2>&1 || rc=$?
  # A run without a slow unit (or a coverage line) prints none: grep finding nothing is no error.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  slowest=$(grep -oE 'Slowest unit: [0-9]+ s' "$log" | tail -1 || true)
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "$t: FAILED (exit $rc), see $log and $artifacts"
    grep -E "ERROR|==[0-9]+==|SUMMARY|timeout|out-of-memory" "$log" | head -5
  else
    echo "$t: ${execs:-?} runs in ${seconds} s, ${cov:-no coverage line}${slowest:+, $slowest}, no crash, hang or OOM"
  fi
done
exit $status
