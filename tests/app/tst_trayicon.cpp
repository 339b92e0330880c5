#include "trayicon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>

// The tray glyph contrasts with the panel: light on dark panels, dark on light ones.
class TestTrayIcon : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void appearanceFollowsThePalette_data()
    {
        QTest::addColumn<QColor>("window");
        QTest::addColumn<PanelAppearance>("expected");
        QTest::newRow("white") << QColor(Qt::white) << PanelAppearance::Light;
        QTest::newRow("light gray (classic panels)") << QColor(0xd6, 0xd2, 0xd0) << PanelAppearance::Light;
        QTest::newRow("Breeze Dark") << QColor(0x31, 0x36, 0x3b) << PanelAppearance::Dark;
        QTest::newRow("Adwaita dark") << QColor(0x24, 0x24, 0x24) << PanelAppearance::Dark;
        QTest::newRow("black") << QColor(Qt::black) << PanelAppearance::Dark;
    }

    void appearanceFollowsThePalette()
    {
        QFETCH(QColor, window);
        QFETCH(PanelAppearance, expected);
        QPalette palette;
        palette.setColor(QPalette::Window, window);
        QCOMPARE(panelAppearance(palette), expected);
    }

    // The rendered glyph: drawn (not an empty or missing resource) at every tray size, in one
    // colour that contrasts with the panel, with transparent space around the book.
    void glyphIsDrawnInTheContrastingColour_data()
    {
        QTest::addColumn<PanelAppearance>("appearance");
        QTest::newRow("dark panel") << PanelAppearance::Dark;
        QTest::newRow("light panel") << PanelAppearance::Light;
    }

    void glyphIsDrawnInTheContrastingColour()
    {
        QFETCH(PanelAppearance, appearance);
        const QColor glyph = trayGlyphColor(appearance);
        const QIcon icon = trayBookIcon(glyph);
        QVERIFY(!icon.isNull());
        QCOMPARE(glyph.lightnessF() > 0.5, appearance == PanelAppearance::Dark);
        for (int side : { 16, 22, 32, 64 }) {
            const QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(image.size(), QSize(side, side));
            int opaque = 0, transparent = 0;
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (pixel.alpha() == 0) {
                        ++transparent;
                    } else if (pixel.alpha() == 255) {
                        ++opaque;
                        QCOMPARE(pixel.rgb(), glyph.rgb());
                    }
                }
            }
            // The book covers much of the square, but not all of it (the cross and the page gap
            // are cut out, the corners are round).
            QVERIFY2(opaque > side * side / 4,
                qPrintable(QStringLiteral("%1 px: %2 opaque").arg(side).arg(opaque)));
            QVERIFY2(transparent > side * side / 10,
                qPrintable(QStringLiteral("%1 px: %2 clear").arg(side).arg(transparent)));
        }
    }

    // StatusNotifierItem hosts get the symbolic icon's name only when it is installed where they
    // look (else they would draw a missing icon); the pixmaps stay for every other tray.
    void symbolicNameOnlyWhenInstalled_data()
    {
        QTest::addColumn<QString>("installedAt"); // relative to the second data dir, or none
        QTest::addColumn<bool>("found");
        QTest::newRow("installed") << "icons/hicolor/scalable/status/app.orisonadesk.OrisonaDesk-tray-symbolic.svg" << true;
        QTest::newRow("not installed") << QString() << false;
        QTest::newRow("another size folder") << "icons/hicolor/48x48/status/app.orisonadesk.OrisonaDesk-tray-symbolic.svg"
                                             << false;
        QTest::newRow("another name") << "icons/hicolor/scalable/status/app.orisonadesk.OrisonaDesk-symbolic.svg" << false;
    }

    void symbolicNameOnlyWhenInstalled()
    {
        QFETCH(QString, installedAt);
        QFETCH(bool, found);
        QTemporaryDir first, second;
        QVERIFY(first.isValid() && second.isValid());
        if (!installedAt.isEmpty()) {
            const QString path = second.filePath(installedAt);
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QCOMPARE(traySymbolicIconInstalled({ first.path(), second.path() }), found);
    }

    void namedIconKeepsItsPixmaps()
    {
        const QColor glyph = trayGlyphColor(PanelAppearance::Light);
        const QIcon plain = trayBookIcon(glyph);
        const QIcon named = trayBookIcon(glyph, QString::fromLatin1(kTraySymbolicIconName));
        QVERIFY(plain.name().isEmpty());
        QCOMPARE(named.name(), QString::fromLatin1(kTraySymbolicIconName));
        QCOMPARE(named.availableSizes(), plain.availableSizes());
        for (int side : { 16, 22, 48 })
            QCOMPARE(named.pixmap(side, side).toImage(), plain.pixmap(side, side).toImage());
    }

    // The installed symbolic SVG draws the same book, its one colour taken from the host (the
    // ColorScheme-Text class Plasma fills in, GTK's recolouring of fills) and a light grey where
    // nothing recolours it, readable on dark panels.
    void symbolicSvgDrawsTheBookInTheHostsColour()
    {
        QFile file(QStringLiteral(ORISONA_TRAY_SYMBOLIC_SVG));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        const QByteArray svg = file.readAll();
        QVERIFY(svg.contains("class=\"ColorScheme-Text\" fill=\"currentColor\""));
        QVERIFY(svg.contains("<style id=\"current-color-scheme\">"));
        QVERIFY(!svg.contains("#000000"));
        QSvgRenderer renderer(svg);
        QVERIFY(renderer.isValid());
        QImage image(24, 24, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        const QImage reference = trayBookIcon(QColor(0xbe, 0xbe, 0xbe)).pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32);
        int opaque = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x)
                if (image.pixelColor(x, y).alpha() == 255) {
                    ++opaque;
                    QCOMPARE(image.pixelColor(x, y).rgb(), QColor(0xbe, 0xbe, 0xbe).rgb());
                    QCOMPARE(reference.pixelColor(x, y).alpha(), 255);
                }
        QVERIFY2(opaque > 24 * 24 / 4, qPrintable(QString::number(opaque)));
    }
};

QTEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
