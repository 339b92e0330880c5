#include "popoverplacement.h"

#include <QTest>

// Where the popover opens for a tray icon (or the cursor) on screens of several shapes.
class TestPopoverPlacement : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void position_data()
    {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("expected");
        // The popover is 380 x 550; the gap under (or over) the anchor is 4.
        // A 1280 x 800 screen with a 24-pixel top panel: the work area starts below it.
        const QRect topPanel(0, 24, 1280, 776);
        QTest::newRow("icon in the middle of a top panel: centred under it")
            << QRect(630, 1, 22, 22) << topPanel << QPoint(450, 27);
        QTest::newRow("icon at the right end: kept on screen")
            << QRect(1257, 1, 22, 22) << topPanel << QPoint(900, 27);
        QTest::newRow("icon at the left end: kept on screen")
            << QRect(2, 1, 22, 22) << topPanel << QPoint(0, 27);
        QTest::newRow("a popover under the icon never covers the panel")
            << QRect(630, 0, 22, 10) << topPanel << QPoint(450, 24);
        // A bottom panel: the popover opens above the icon.
        QTest::newRow("icon in a bottom panel: above it")
            << QRect(1200, 778, 22, 22) << QRect(0, 0, 1280, 776) << QPoint(900, 224);
        // No geometry from the tray: a 1 x 1 anchor at the cursor.
        QTest::newRow("cursor in the upper half: below it")
            << QRect(300, 100, 1, 1) << QRect(0, 0, 1280, 800) << QPoint(110, 105);
        QTest::newRow("cursor near the bottom: above it")
            << QRect(300, 700, 1, 1) << QRect(0, 0, 1280, 800) << QPoint(110, 146);
        // A second monitor to the right of a first one, with its own origin.
        QTest::newRow("second screen: placed and clamped in its own area")
            << QRect(3820, 2, 22, 22) << QRect(1920, 30, 1920, 1050) << QPoint(3460, 30);
        QTest::newRow("screen smaller than the popover: top-left corner inside")
            << QRect(100, 2, 22, 22) << QRect(0, 24, 320, 480) << QPoint(0, 24);
    }

    void position()
    {
        QFETCH(QRect, anchor);
        QFETCH(QRect, available);
        QFETCH(QPoint, expected);
        const QSize size(380, 550);
        const QPoint actual = popoverPosition(anchor, size, available);
        QCOMPARE(actual, expected);
        // Whatever fits stays wholly inside the work area.
        if (size.width() <= available.width() && size.height() <= available.height())
            QVERIFY(available.contains(QRect(actual, size)));
    }

    void topRight_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("under a top panel") << QRect(0, 24, 1280, 776) << QPoint(896, 28);
        QTest::newRow("no panel") << QRect(0, 0, 1280, 800) << QPoint(896, 4);
        QTest::newRow("second screen with its own origin") << QRect(1920, 30, 1920, 1050) << QPoint(3456, 34);
        QTest::newRow("screen smaller than the popover: top-left corner inside")
            << QRect(0, 24, 320, 480) << QPoint(0, 24);
        QTest::newRow("exactly the popover's height: no gap at the top")
            << QRect(0, 0, 1024, 550) << QPoint(640, 0);
    }

    void topRight()
    {
        QFETCH(QRect, available);
        QFETCH(QPoint, expected);
        QCOMPARE(popoverTopRightPosition(QSize(380, 550), available), expected);
    }
};

QTEST_GUILESS_MAIN(TestPopoverPlacement)
#include "tst_popoverplacement.moc"
