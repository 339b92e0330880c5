#!/usr/bin/env bash
# Renders the history drawer, the journal and settings in the seven interface languages into
# docs/screenshots/<language>/ (run after building orisona-screen-shots; needs xvfb-run).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
tool="$build/tools/screens/orisona-screen-shots"
[ -x "$tool" ] || { echo "build the orisona-screen-shots target first ($tool)" >&2; exit 1; }
for pair in en:en_US es:es_ES pt:pt_BR fr:fr_FR it:it_IT de:de_DE tr:tr_TR; do
  lang=${pair%%:*}
  locale=${pair#*:}
  mkdir -p "docs/screenshots/$lang"
  env -u LC_ALL -u LC_TIME LANGUAGE="$locale" LANG="$locale.UTF-8" \
    xvfb-run -a "$tool" "docs/screenshots/$lang"
done
