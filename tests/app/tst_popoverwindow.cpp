// The popover window's behaviour on its own (offscreen): placement, toggling, closing on focus
// loss, and one view tree kept across closes.
#include "popoverplacement.h"
#include "popoverwindow.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestPopoverWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile qml(m_dir.filePath(QStringLiteral("Root.qml")));
        QVERIFY(qml.open(QIODevice::WriteOnly));
        qml.write("import QtQuick\nRectangle { property int marker: 0; color: \"white\" }\n");
    }

    void opensWhereThePlacementSaysAndTogglesClosed()
    {
        PopoverWindow popover;
        QVERIFY(popover.load(QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("Root.qml")))));
        QSignalSpy opened(&popover, &PopoverWindow::popoverOpened);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect anchor(available.center().x(), available.top() + 2, 22, 22);

        popover.toggle(anchor);
        QVERIFY(popover.isOpen());
        QCOMPARE(opened.count(), 1);
        QCOMPARE(popover.view().size(), QSize(380, 550));
        QCOMPARE(popover.view().position(), popoverPosition(anchor, QSize(380, 550), available));
        const Qt::WindowFlags flags = popover.view().flags();
        QVERIFY(flags.testFlag(Qt::Tool));
        QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
        QTRY_VERIFY(popover.view().isActive());

        popover.toggle(anchor);
        QVERIFY(!popover.isOpen());
        QCOMPARE(opened.count(), 1);
    }

    // Closing hides: the same root item, with its state, comes back on the next open.
    void keepsOneViewTree()
    {
        PopoverWindow popover;
        QVERIFY(popover.load(QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("Root.qml")))));
        const QRect anchor(10, 10, 1, 1);
        popover.open(anchor);
        QQuickItem* root = popover.view().rootObject();
        QVERIFY(root);
        QCOMPARE(root->size(), QSizeF(380, 550));
        root->setProperty("marker", 42);
        popover.close();
        popover.open(anchor);
        QCOMPARE(popover.view().rootObject(), root);
        QCOMPARE(root->property("marker").toInt(), 42);
    }

    // Another window taking the focus closes the popover; a toggle in the same instant (the click
    // on the icon that took the focus) leaves it closed; a later toggle opens it again.
    void closesOnFocusLossAndTheTogglingClickDoesNotReopen()
    {
        PopoverWindow popover;
        QVERIFY(popover.load(QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("Root.qml")))));
        QSignalSpy closed(&popover, &PopoverWindow::popoverClosed);
        const QRect anchor(10, 10, 1, 1);
        popover.toggle(anchor);
        QTRY_VERIFY(popover.view().isActive());

        QWindow other;
        other.resize(100, 100);
        other.show();
        other.requestActivate();
        QTRY_VERIFY(!popover.isOpen());
        QCOMPARE(closed.count(), 1);
        popover.toggle(anchor);
        QVERIFY(!popover.isOpen());

        popover.toggle(anchor);
        QVERIFY(popover.isOpen());
        QTRY_VERIFY(popover.view().isActive());
        other.requestActivate();
        QTRY_VERIFY(!popover.isOpen());
        // Long after the focus loss, a toggle is the user's new request.
        QTest::qWait(600);
        popover.toggle(anchor);
        QVERIFY(popover.isOpen());
    }

    // A view that cannot be built is reported, not shown empty.
    void reportsABrokenView()
    {
        QFile broken(m_dir.filePath(QStringLiteral("Broken.qml")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("import QtQuick\nRectangle { this is not QML }\n");
        broken.close();
        PopoverWindow popover;
        QVERIFY(!popover.load(QUrl::fromLocalFile(broken.fileName())));
    }

private:
    QTemporaryDir m_dir;
};

QTEST_MAIN(TestPopoverWindow)
#include "tst_popoverwindow.moc"
