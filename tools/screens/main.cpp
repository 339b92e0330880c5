// Renders the history drawer, the journal and the settings screen standalone, over real stores
// on temporary data, and saves each as a PNG:
//   orisona-screen-shots [--text-size small|default|large|larger] [--check-fit] <output folder>
// The language and locale come from the environment (LANGUAGE, LANG), as in the app. Run under a
// display (xvfb-run -a); the offscreen platform renders without anti-aliased text. --check-fit
// also lists every text that does not fit its screen, and fails when there is one.
#include "screenfixture.h"
#include "textfit.h"
#include "uiservices.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

ORISONA_IMPORT_UI_MODULE()

namespace {

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A window of the popover's size with `body` (QML) over the popover's background.
QString windowQml(const QString& body)
{
    return QStringLiteral(R"(
import QtQuick
import QtQuick.Window
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui
Window {
    width: 380; height: 550; visible: true; color: "#f3f1ec"
    %1
})")
        .arg(body);
}

// Searches the visual tree (delegates and flickable contents are not QObject children).
QQuickItem* findItem(QQuickItem* item, QLatin1String name)
{
    if (item->objectName() == name)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

QQuickItem* findItem(QQuickWindow* window, const char* name)
{
    return findItem(window->contentItem(), QLatin1String(name));
}

class Shooter {
public:
    Shooter(QString folder, bool checkFit)
        : m_folder(std::move(folder))
        , m_checkFit(checkFit)
    {
    }

    // Loads `body`, lets `prepare` act on the window, then grabs it into <folder>/<name>.png.
    bool shoot(
        const QString& name, const QString& body, const std::function<void(QQuickWindow*)>& prepare = {})
    {
        QQmlApplicationEngine engine;
        prepareUiEngine(engine);
        engine.loadData(windowQml(body).toUtf8());
        if (engine.rootObjects().isEmpty()) {
            std::fprintf(stderr, "%s: the view did not load\n", qPrintable(name));
            return false;
        }
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front());
        settle(300);
        if (prepare) {
            prepare(window);
            settle(300);
        }
        bool fits = true;
        if (m_checkFit) {
            for (const QString& problem : TextFit::problems(window)) {
                std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(problem));
                fits = false;
            }
        }
        const QImage image = window->grabWindow();
        const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
        if (image.isNull() || !image.save(path)) {
            std::fprintf(stderr, "%s: could not save %s\n", qPrintable(name), qPrintable(path));
            return false;
        }
        std::printf("%s\n", qPrintable(path));
        return fits;
    }

private:
    QString m_folder;
    bool m_checkFit;
};

const QString kDrawer = QStringLiteral(R"(
    Column {
        anchors.fill: parent; anchors.margins: 14; spacing: 6
        Text { text: "OrisonaDesk"; font.family: "serif"; font.pixelSize: 16; font.weight: Font.DemiBold }
        Repeater { model: 6; Rectangle { width: 300 - index * 30; height: 40; radius: 12; color: Ui.Palette.goldFaint; border.color: Ui.Palette.goldSoft } }
    }
    Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.18) }
    HistoryDrawerView { anchors.right: parent.right; anchors.top: parent.top; anchors.bottom: parent.bottom }
)");

void click(QQuickWindow* window, const char* name)
{
    if (QQuickItem* item = findItem(window, name))
        QMetaObject::invokeMethod(item, "clicked");
    else
        std::fprintf(stderr, "no item %s\n", name);
}

// Lays `images` out four to a row, in order, on a light background with a small gap.
QImage contactSheet(const QList<QImage>& images)
{
    constexpr int columns = 4, gap = 8;
    int cellWidth = 0, cellHeight = 0;
    for (const QImage& image : images) {
        cellWidth = std::max(cellWidth, image.width());
        cellHeight = std::max(cellHeight, image.height());
    }
    const int count = int(images.size());
    const int rows = (count + columns - 1) / columns;
    const int usedColumns = std::min(count, columns);
    QImage sheet(
        gap + usedColumns * (cellWidth + gap), gap + rows * (cellHeight + gap), QImage::Format_RGB32);
    sheet.fill(QColor(0xdd, 0xdd, 0xdd));
    QPainter painter(&sheet);
    for (int i = 0; i < count; ++i)
        painter.drawImage(
            gap + (i % columns) * (cellWidth + gap), gap + (i / columns) * (cellHeight + gap), images[i]);
    return sheet;
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QStringList args = app.arguments().mid(1);
    // --sheet <out.png> <images…>: only lays existing pictures side by side (scripts/screenshots.sh
    // makes each language's contact sheet so).
    if (args.size() > 2 && args.at(0) == QLatin1String("--sheet")) {
        QList<QImage> images;
        for (qsizetype i = 2; i < args.size(); ++i)
            images.append(QImage(args.at(i)));
        return contactSheet(images).save(args.at(1)) ? 0 : 1;
    }
    const bool checkFit = args.removeAll(QStringLiteral("--check-fit")) > 0;
    std::optional<TextSizeSetting::Step> textSize = TextSizeSetting::Default;
    if (const qsizetype at = args.indexOf(QStringLiteral("--text-size")); at >= 0 && at + 1 < args.size()) {
        textSize = TextSizeSetting::fromRawValue(args.at(at + 1));
        args.remove(at, 2);
    }
    if (args.isEmpty() || !textSize) {
        std::fprintf(stderr,
            "usage: %s [--text-size small|default|large|larger] [--check-fit] <output folder>\n", argv[0]);
        return 2;
    }
    const QString folder = args.at(0);
    QDir().mkpath(folder);

    ScreenFixture fixture;
    if (!fixture.isValid()) {
        std::fprintf(stderr, "could not prepare the temporary data\n");
        return 1;
    }
    fixture.textSize()->setStep(*textSize);
    registerUiServices(fixture.services());
    Shooter shooter(folder, checkFit);
    // --body <qml>: renders only that QML (to look at one state while working on a view).
    if (args.size() > 2 && args.at(1) == QLatin1String("--body"))
        return shooter.shoot(QStringLiteral("body"), args.at(2)) ? 0 : 1;
    bool ok = true;
    const QDateTime now = QDateTime::currentDateTime();

    ok &= shooter.shoot(QStringLiteral("history-empty"), kDrawer);
    ok &= shooter.shoot(
        QStringLiteral("journal-empty"), QStringLiteral("JournalView { anchors.fill: parent }"));

    fixture.addConversation(
        QStringLiteral("How can I find peace when I am anxious about tomorrow?"), now.addDays(-40));
    fixture.addConversation(QStringLiteral("Psalm 23 for a friend"), now.addDays(-12));
    fixture.addConversation(QStringLiteral("Forgiveness in Matthew 18"), now.addDays(-3));
    fixture.addConversation(QStringLiteral("Verses about hope"), now.addDays(-1));
    fixture.addConversation(QStringLiteral("A prayer for my mother"), now.addSecs(-3 * 3600));
    fixture.addConversation(QStringLiteral("What does grace mean?"), now.addSecs(-600));
    ok &= shooter.shoot(QStringLiteral("history"), kDrawer);
    // The context menu of the second row, as a right click opens it.
    ok &= shooter.shoot(QStringLiteral("history-menu"), kDrawer, [](QQuickWindow* window) {
        QQuickItem* list = findItem(window, "historyList");
        QQuickItem* row = nullptr;
        for (QQuickItem* item :
            list ? list->property("contentItem").value<QQuickItem*>()->childItems() : QList<QQuickItem*>()) {
            if (item->property("title").toString() == QLatin1String("A prayer for my mother"))
                row = item;
        }
        if (QObject* menu = row ? row->findChild<QObject*>(QStringLiteral("deleteMenu")) : nullptr) {
            menu->setProperty("x", 100);
            menu->setProperty("y", 30);
            QMetaObject::invokeMethod(menu, "open");
        } else
            std::fprintf(stderr, "no row menu\n");
    });

    // Search as the user types: a word of a reply's text, and a word no chat holds.
    ok &= shooter.shoot(QStringLiteral("history-search"), kDrawer, [](QQuickWindow* window) {
        if (QQuickItem* field = findItem(window, "historySearchField"))
            field->setProperty("text", QStringLiteral("FORGIVENESS"));
    });
    ok &= shooter.shoot(QStringLiteral("history-no-match"), kDrawer, [](QQuickWindow* window) {
        if (QQuickItem* field = findItem(window, "historySearchField"))
            field->setProperty("text", QStringLiteral("zebra"));
    });

    fixture.addJournalEntry(0, QStringLiteral("A quiet morning walk before work"), now.addDays(-9), false);
    fixture.addJournalEntry(0,
        QStringLiteral("My sister called after months of silence, and we laughed like children again."),
        now.addDays(-2), false);
    fixture.addJournalEntry(0, QStringLiteral("Fresh bread from the neighbours"), now.addSecs(-3600), false);
    fixture.addJournalEntry(1, QStringLiteral("Healing for Dad's back"), now.addDays(-20), true);
    fixture.addJournalEntry(1, QStringLiteral("Wisdom for the new job"), now.addDays(-4), false);
    fixture.addJournalEntry(
        1, QStringLiteral("Peace for the family gathering at Christmas"), now.addSecs(-7200), false);
    ok &= shooter.shoot(
        QStringLiteral("journal-gratitude"), QStringLiteral("JournalView { anchors.fill: parent }"));
    ok &= shooter.shoot(QStringLiteral("journal-prayers"),
        QStringLiteral("JournalView { anchors.fill: parent }"), [](QQuickWindow* window) {
            click(window, "segment1");
            // A draft of three lines: the field has grown to its limit and the add button is gold.
            if (QQuickItem* field = findItem(window, "journalField")) {
                field->forceActiveFocus();
                QMetaObject::invokeMethod(field, "insert", Q_ARG(int, 0),
                    Q_ARG(QString,
                        QStringLiteral("Comfort for the Müller family\nafter the funeral\non Friday")));
            }
        });

    // A fresh installation: the name prompt shows in the system language.
    ok &= shooter.shoot(QStringLiteral("settings"), QStringLiteral("SettingsView { anchors.fill: parent }"));
    fixture.profile()->setName(QStringLiteral("Anna"));
    fixture.profile()->setAbout(
        QStringLiteral("Teacher, mother of two, reading through the Gospels this year."));
    fixture.profile()->setAutoSpeak(true);
    fixture.feed()->respond(
        200, QStringLiteral(R"({"version":"%1"})").arg(UpdateChecker::applicationVersion()), 0);
    ok &= shooter.shoot(QStringLiteral("settings-up-to-date"),
        QStringLiteral("SettingsView { anchors.fill: parent }"), [](QQuickWindow* window) {
            click(window, "settingsCheckButton");
            settle(1500);
        });
    fixture.feed()->respond(200, QStringLiteral(R"({"version":"9.1.0"})"), 0);
    ok &= shooter.shoot(QStringLiteral("settings-update"),
        QStringLiteral("SettingsView { anchors.fill: parent }"), [](QQuickWindow* window) {
            click(window, "settingsCheckButton");
            settle(1500);
        });

    return ok ? 0 : 1;
}
