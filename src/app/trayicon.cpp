/*
 * Draws the tray's book glyph from an SVG resource in a given colour and, when a name is passed,
 * wraps the pixmaps in an icon engine that also reports that name. A palette is reduced to light
 * or dark, and that to a glyph colour for the caller to pass on. Whether the named icon is
 * installed is a separate check, which the drawing does not make itself.
 */
#include "trayicon.h"

#include <QFile>
#include <QFileInfo>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

namespace {

// The SVG is drawn in black; this placeholder is replaced by the glyph colour before rendering.
constexpr char kGlyphPlaceholder[] = "#000000";

// Our rendered pixmaps under a theme icon's name: QIcon::name() is the engine's iconName().
class NamedPixmapEngine : public QIconEngine {
public:
    NamedPixmapEngine(QIcon pixmaps, QString name)
        : m_pixmaps(std::move(pixmaps))
        , m_name(std::move(name))
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        m_pixmaps.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return m_pixmaps.pixmap(size, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return m_pixmaps.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return m_pixmaps.availableSizes(mode, state);
    }
    QString iconName() override { return m_name; }
    bool isNull() override { return m_pixmaps.isNull(); }
    QString key() const override { return QStringLiteral("OrisonaNamedPixmap"); }
    // QIcon clones its engine when a shared icon is about to change; the copy must keep the name
    // too.
    QIconEngine* clone() const override { return new NamedPixmapEngine(m_pixmaps, m_name); }

private:
    QIcon m_pixmaps;
    QString m_name;
};

} // namespace

bool traySymbolicIconInstalled(const QStringList& dataDirs)
{
    const QString relative = QStringLiteral("/icons/hicolor/scalable/status/%1.svg").arg(QLatin1String(kTraySymbolicIconName));
    // An empty entry would turn the joined path into "/icons/...", under the root folder.
    for (const QString& dir : dataDirs)
        if (!dir.isEmpty() && QFileInfo(dir + relative).isFile())
            return true;
    return false;
}

PanelAppearance panelAppearance(const QPalette& palette)
{
    // HSL lightness: #202020 gives about 0.13, so Dark, while exactly 0.5 counts as Light.
    return palette.color(QPalette::Active, QPalette::Window).lightnessF() < 0.5 ? PanelAppearance::Dark
                                                                                : PanelAppearance::Light;
}

QColor trayGlyphColor(PanelAppearance appearance)
{
    return appearance == PanelAppearance::Dark ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x22, 0x22, 0x22);
}

QIcon trayBookIcon(const QColor& glyph, const QString& symbolicName)
{
    QFile file(QStringLiteral(":/orisona/app/icons/tray-book.svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    // name() gives "#rrggbb", so for a dark panel each "#000000" becomes "#f2f2f2". Black spelled
    // any other way in the SVG would stay black.
    svg.replace(kGlyphPlaceholder, glyph.name().toLatin1());
    QSvgRenderer renderer(svg);
    QIcon icon;
    for (int side : { 16, 22, 24, 32, 48, 64 }) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        // Painting must end before the pixmap is copied into the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    if (symbolicName.isEmpty())
        return icon;
    // The QIcon takes ownership of the engine.
    return QIcon(new NamedPixmapEngine(icon, symbolicName));
}
