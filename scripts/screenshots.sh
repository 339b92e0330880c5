#!/usr/bin/env bash
# Renders every screen and state a user meets, in the seven interface languages, under a virtual
# X display into docs/screenshots/<language>/, with docs/screenshots/<language>/contact-sheet.png
# laying them side by side in the order a user meets them; contact-sheet-larger.png beside it shows
# the same screens with the text size set to Larger (those pictures are not kept one by one).
# Usage: scripts/screenshots.sh [build folder]   (default: build)
# The chat screens come from tests/ui/chat/screenshots.cpp (the whole popover over a staged
# engine), the history drawer, journal and settings from tools/screens/main.cpp (each view over
# real stores on temporary data).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# Folder and the system locale the tools run in.
LANGUAGES=(
  "en en_US"
  "es es_ES"
  "pt pt_BR"
  "fr fr_FR"
  "it it_IT"
  "de de_DE"
  "tr tr_TR"
)

# The contact sheet's order: first run, the chat's states, then the other screens.
SHEET=(
  first-run loading greeting waiting reply reader search model-error update update-and-error
  history-empty history history-menu history-search history-no-match journal-empty journal-gratitude journal-prayers
  settings settings-up-to-date settings-update
)

if [ -f /tmp/ccenv ]; then . /tmp/ccenv; fi
nice cmake --build "$build" --target orisona-ui-screenshots orisona-screen-shots -j2
chat_tool="$build/tests/ui/chat/orisona-ui-screenshots"
screens_tool="$build/tools/screens/orisona-screen-shots"

for row in "${LANGUAGES[@]}"; do
  read -r folder locale <<<"$row"
  out="docs/screenshots/$folder"
  rm -rf "$out"
  mkdir -p "$out"
  # The language and the date formats are the tools' own; the rest of the environment stays.
  run() {
    env -u QT_QPA_PLATFORM -u LC_ALL -u LC_TIME -u LC_MESSAGES LANGUAGE="$locale" LANG="$locale.UTF-8" \
      xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
  }
  run "$chat_tool" "$out"
  run "$screens_tool" "$out"
  larger=$(mktemp -d)
  run "$chat_tool" --text-size larger "$larger"
  run "$screens_tool" --text-size larger "$larger"
  pictures=()
  larger_pictures=()
  for name in "${SHEET[@]}"; do
    pictures+=("$out/$name.png")
    larger_pictures+=("$larger/$name.png")
  done
  QT_QPA_PLATFORM=offscreen "$screens_tool" --sheet "$out/contact-sheet.png" "${pictures[@]}"
  QT_QPA_PLATFORM=offscreen "$screens_tool" --sheet "$out/contact-sheet-larger.png" "${larger_pictures[@]}"
  rm -rf "$larger"
  echo "$out/contact-sheet.png $out/contact-sheet-larger.png"
done
