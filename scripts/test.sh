#!/usr/bin/env bash
# The README's second command: install what is missing, build, run every test through ctest,
# then each fuzz target for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
bash scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
(cd build && ctest --output-on-failure --parallel "$jobs" "$@")
# A short run of every fuzz target (about a minute in all), from the seed corpora.
bash scripts/fuzz.sh 7
