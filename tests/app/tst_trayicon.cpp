#include "trayicon.h"

#include <QImage>
#include <QPalette>
#include <QPixmap>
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
};

QTEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
