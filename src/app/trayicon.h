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

// The monochrome closed-book icon, rendered at the usual tray sizes in `glyph`.
QIcon trayBookIcon(const QColor& glyph);
