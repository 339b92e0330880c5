#pragma once

#include <QColor>
#include <QIcon>

class QPalette;

// The panel behind the tray icon: the glyph is drawn in the contrasting colour.
enum class PanelAppearance { Light, Dark };

// Reads the desktop's appearance from the application palette that the platform theme supplies
// (KDE colour schemes, GNOME's light/dark style through the Qt theme plugins): a dark window
// colour means a dark panel. Qt 6.4 has no colour-scheme hint, so the palette is the signal.
PanelAppearance panelAppearance(const QPalette& palette);

// The glyph colour used on a panel of `appearance`.
QColor trayGlyphColor(PanelAppearance appearance);

// The tray glyph as a symbolic icon of the hicolor theme (share/icons/hicolor/scalable/status/),
// installed with the app. StatusNotifierItem hosts draw a named symbolic icon in their panel's
// text colour: GNOME Shell's AppIndicator extension and waybar through GTK's symbolic recolouring,
// Plasma through the ColorScheme-Text style class. Their panels are dark whatever the desktop's
// palette says, so only the host can tell which colour shows.
inline constexpr char kTraySymbolicIconName[] = "app.orisonadesk.OrisonaDesk-tray-symbolic";

// True when `kTraySymbolicIconName` is installed under one of `dataDirs` (the XDG data
// directories hosts search for icon themes).
bool traySymbolicIconInstalled(const QStringList& dataDirs);

// The monochrome closed-book icon, rendered at the usual tray sizes in `glyph` (what XEmbed
// trays and hosts without the named icon draw). With a `symbolicName` the icon also carries that
// name, which Qt passes to StatusNotifierItem hosts as the item's IconName.
QIcon trayBookIcon(const QColor& glyph, const QString& symbolicName = {});
