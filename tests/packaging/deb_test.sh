#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a scratch root and checks it as
# an installed app: the binary starts from there, the desktop entry and AppStream metadata
# validate, lintian finds no error, and Depends names the run-time Qt modules.
# Usage: deb_test.sh <build-dir> <version>
set -euo pipefail
build=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli lintian; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is needed (scripts/deps.sh installs it)"; exit 1; }
done

( cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ) \
  || { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$scratch"/out/orisona-desk_"$version"_*.deb)
echo "built $(basename "$deb") ($(du -h "$deb" | cut -f1))"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
app_id=app.orisonadesk.OrisonaDesk
for f in usr/bin/orisona-desk usr/share/applications/$app_id.desktop usr/share/metainfo/$app_id.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/$app_id.svg usr/share/icons/hicolor/48x48/apps/$app_id.png \
         usr/share/icons/hicolor/scalable/status/$app_id-tray-symbolic.svg \
         usr/share/doc/orisona-desk/copyright usr/share/doc/orisona-desk/changelog.gz; do
  [ -f "$root/$f" ] || { echo "FAIL: the package lacks /$f"; exit 1; }
done

# The binary runs from where the package puts it (the Bible text is compiled into it).
out=$(HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch" QT_QPA_PLATFORM=offscreen "$root/usr/bin/orisona-desk" --version 2>&1)
echo "$out" | grep -q "$version" || { echo "FAIL: --version printed: $out"; exit 1; }

desktop-file-validate "$root/usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/$app_id.metainfo.xml"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Qt's SVG plugins (the icons) come with libqt6svg6 on Debian 12 and in qt6-svg-plugins from Qt 6.8 on.
svg_plugins=libqt6svg6
dpkg-query -W -f='${Status}' qt6-svg-plugins 2>/dev/null | grep -q "install ok installed" && svg_plugins=qt6-svg-plugins
# The X11 platform plugin is in libqt6gui6 on Debian 12 and in qt6-qpa-plugins from Qt 6.8 on.
xcb_plugin=$(dpkg -S '*/qt6/plugins/platforms/libqxcb.so' 2>/dev/null | head -n 1 | cut -d: -f1)
[ -n "$xcb_plugin" ] || { echo "FAIL: no installed package holds Qt's X11 platform plugin"; exit 1; }
for pkg in libqt6quick6 qml6-module-qtquick "$xcb_plugin" qt6-wayland "$svg_plugins"; do
  echo "$depends" | grep -q "\b$pkg\b" || { echo "FAIL: Depends lacks $pkg"; exit 1; }
done

lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" | tee "$scratch/lintian.log" || {
  echo "FAIL: lintian reports errors"; exit 1; }
echo "PASS: package $(basename "$deb")"
