#!/usr/bin/env bash
# Renders the chat screens into docs/screenshots/<language>/ under a virtual X display.
# Usage: scripts/screenshots.sh [build folder]   (default: build)
# The languages are the rows of LANGUAGES below: folder name and the locale the tool runs in.
# The screens themselves are the table in tests/ui/chat/screenshots.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

LANGUAGES=(
  "en en_US.UTF-8"
  "tr tr_TR.UTF-8"
)

if [ -f /tmp/ccenv ]; then . /tmp/ccenv; fi
nice cmake --build "$build" --target orisona-ui-screenshots -j2
tool="$build/tests/ui/chat/orisona-ui-screenshots"

for row in "${LANGUAGES[@]}"; do
  read -r folder locale <<<"$row"
  out="docs/screenshots/$folder"
  mkdir -p "$out"
  # The language is the tool's own; the rest of the environment stays as it is.
  env -u QT_QPA_PLATFORM -u LC_ALL LANGUAGE="${locale%%.*}" LANG="$locale" LC_CTYPE=C.UTF-8 \
    xvfb-run -a -s "-screen 0 1280x1024x24" "$tool" "$out"
done
