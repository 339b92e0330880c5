#!/usr/bin/env bash
# The README's first command: install what is missing, build, start the app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
bash scripts/build.sh app
exec ./build/src/app/orisona-desk "$@"
