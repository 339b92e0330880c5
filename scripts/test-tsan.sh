#!/usr/bin/env bash
# Builds the runtime's tests and the chat engine's tests with ThreadSanitizer (the "tsan" preset,
# build-tsan/) and runs them under it; any report fails the test that caused it. Only these
# targets are built: the rest of the app has no threads of its own to check.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
# Cache hits across clones (as in test-asan.sh).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
jobs="$(nproc 2>/dev/null || echo 2)"

# The runtime: kernels and their thread pool, sessions, the prefix cache and its primer, lookup
# decoding and the generator, packed weights and file writes. The single-threaded parsers
# (config, safetensors, tokenizer, template) gain nothing here and took 5 minutes under the
# sanitizer; the hub client's test (libcurl, not instrumented, and a Python server) ran past
# its 300 s limit. The plain and the asan runs keep them.
runtime_tests=(threadpool_test quantized_test vectorops_test model_test prefixcache_test lookupdecoding_test
  lookup_test packedweights_test checkedfile_test)
# The chat engines: their thread handovers, the stream, the scripted engine, the local model
# engine with a fake runtime, and the local model engine on the runtime with a tiny model (its
# answers, its prompt cache).
chat_tests=(tst_callqueue tst_engine tst_mlxengine tst_localengine tst_promptcache)

cmake --preset tsan "${launcher[@]}"
cmake --build build-tsan --parallel "$jobs" --target "${runtime_tests[@]}" "${chat_tests[@]}"
pattern="^($(IFS='|'; echo "${runtime_tests[*]}|${chat_tests[*]}"))\$"
# The test preset sets TSAN_OPTIONS (tests/tsan.supp). Without address-space randomization the
# sanitizer's fixed memory layout also holds on kernels with more mmap randomness than it expects.
setarch "$(uname -m)" -R ctest --preset tsan --parallel "$jobs" -R "$pattern" "$@"
