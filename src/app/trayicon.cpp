#include "trayicon.h"

#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

namespace {

// The SVG is drawn in black; this placeholder is replaced by the glyph colour before rendering.
constexpr char kGlyphPlaceholder[] = "#000000";

} // namespace

PanelAppearance panelAppearance(const QPalette& palette)
{
    return palette.color(QPalette::Active, QPalette::Window).lightnessF() < 0.5 ? PanelAppearance::Dark
                                                                                : PanelAppearance::Light;
}

QColor trayGlyphColor(PanelAppearance appearance)
{
    return appearance == PanelAppearance::Dark ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x22, 0x22, 0x22);
}

QIcon trayBookIcon(const QColor& glyph)
{
    QFile file(QStringLiteral(":/orisona/app/icons/tray-book.svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    svg.replace(kGlyphPlaceholder, glyph.name().toLatin1());
    QSvgRenderer renderer(svg);
    QIcon icon;
    for (int side : { 16, 22, 24, 32, 48, 64 }) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
