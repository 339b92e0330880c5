// Renders every chat screen into PNG files:
//   orisona-ui-screenshots [--text-size small|default|large|larger] [--check-fit] <output folder>
// The language is the process's own (LANGUAGE/LANG), as in the app. Run under a display server
// (scripts/screenshots.sh uses xvfb-run). To add a screen, add a row to the table in main().
// --check-fit also lists every text that does not fit its screen, and fails when there is one.
#include "fixturecontrol.h"
#include "i18n/chatstrings.h"
#include "textfit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QThread>

#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;

// Walks one window through a fixed sequence of app states and saves a PNG of it in each. A table
// row puts the shared fixture into a state and hands back a condition; main() pumps the event loop
// through settle() until that condition holds, optionally checks text fit, then grabs the window.
// Fixture, engine and view live for the whole run, so the order of the rows is part of the design.
// Problems with a screen are counted and the run goes on, while bad arguments, an uncreatable
// folder or a root view that does not load end it at once.
ORISONA_IMPORT_UI_MODULE()

namespace {

// Lets the event loop run until `done` holds (or the time is up), then a little longer so
// animations settle.
bool settle(const std::function<bool()>& done, int timeoutMs = 4000, int afterMs = 450)
{
    // A condition that already holds skips this first wait. processEvents() returns as soon as
    // nothing is pending, so the short sleep keeps the loop from spinning.
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    // Asked again after the loop, so a state reached just as the time ran out still counts. The
    // result is taken before the pause below, which runs after a timeout too.
    const bool ok = done();
    QDeadlineTimer pause(afterMs);
    while (!pause.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return ok;
}

// The outer function runs once per screen; the condition it returns is called repeatedly after it
// has ended, so its lambda must not capture the outer function's locals by reference.
struct Screen {
    // The file's name, without extension.
    const char* name;
    // Brings the fixture into the screen's state; returns the condition to wait for.
    std::function<std::function<bool()>(UiFixture&, FixtureControl&)> stage;
};

// The engine splits this at spaces and streams it word by word. The raw string lets the quotation
// marks stand unescaped, but the text must not contain a closing parenthesis directly followed by
// a double quote, which would end it.
const QString kReply
    = uR"(Jesus leaves us his own peace: "Peace I leave with you, my peace I give unto you" (John 14:27 KJV). When worry presses in, Philippians 4:6-7 invites you to bring every care to God in prayer, and his peace will keep your heart. You are not alone today.)"_s;

// The reply in Spanish, whose cards show the Reina-Valera 1909; the other languages, which
// have no shipped text, show the English reply.
const QString kSpanishReply
    = uR"(Jesús nos deja su propia paz: "La paz os dejo, mi paz os doy" (Juan 14:27). Cuando la preocupación aprieta, Filipenses 4:6-7 te invita a llevar cada carga a Dios en oración, y su paz guardará tu corazón. Hoy no estás solo.)"_s;

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // Options are taken out of the list wherever they stand, so that what remains can be checked
    // to be exactly the output folder.
    const bool checkFit = args.removeAll(u"--check-fit"_s) > 0;
    std::optional<TextSizeSetting::Step> textSize = TextSizeSetting::Default;
    // With "--text-size large shots" the option is at 0 and its value at 1; removing two entries
    // leaves "shots". A value that gives no step leaves textSize empty and leads to the usage
    // message.
    if (const qsizetype at = args.indexOf(u"--text-size"_s); at >= 0 && at + 1 < args.size()) {
        textSize = TextSizeSetting::fromRawValue(args.at(at + 1));
        args.remove(at, 2);
    }
    if (args.size() != 1 || !textSize) {
        std::fprintf(stderr,
            "usage: orisona-ui-screenshots [--text-size small|default|large|larger] [--check-fit] <output "
            "folder>\n");
        return 2;
    }
    const QDir out(args.at(0));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out.path()));
        return 1;
    }

    // Declared before the control and the view, and so destroyed after both: the control keeps a
    // bare pointer to it, and the view's QML uses its services.
    UiFixture fixture;
    fixture.textSize.setStep(*textSize);
    FixtureControl control(&fixture);
    registerUiServices(fixture.services());
    const AppLanguage language = AppLanguage::current();
    const QString question = ChatStrings::quickPrompts(language).at(1).prompt;

    QQuickView view;
    // The Bible screen's model inside the root view.
    const auto bibleModel = [&view]() -> QObject* {
        // Looked up on each call, because there is no root object until the first row has been
        // staged. Callers must handle null.
        return view.rootObject() ? view.rootObject()->findChild<QObject*>(u"bibleModel"_s) : nullptr;
    };
    const bool spanish = language == AppLanguage::spanish;

    // In order: each row starts from the state the previous one left.
    const QList<Screen> screens {
        { "first-run",
            [](UiFixture& f, FixtureControl&) {
                f.profile.setName(QString());
                return [&f] { return !f.onboarding.hasOnboarded(); };
            } },
        { "loading",
            [](UiFixture& f, FixtureControl& c) {
                c.markOnboarded();
                c.stage(u"idle"_s);
                // About 41 percent: 742.6 million of 1,810 million bytes. The next row sets both
                // numbers back to zero.
                c.setProgress(742.6e6, 1.81e9);
                return [&f] { return f.onboarding.hasOnboarded(); };
            } },
        { "greeting",
            [](UiFixture& f, FixtureControl& c) {
                c.setProgress(0, 0);
                c.stage(u"ready"_s);
                return [&f] { return f.chat.engineState().isReady(); };
            } },
        { "waiting",
            [question](UiFixture& f, FixtureControl& c) {
                // An empty reply gives the engine no pieces to write, and holding it open leaves
                // the stream unfinished, so the answer stays empty and streaming while the picture
                // is taken.
                c.setReply(QString());
                c.setHoldOpen(true);
                c.send(question);
                return [&f] {
                    return f.chat.messages().size() == 2 && f.chat.messages().last().isStreaming
                        && f.engine.state().isGenerating();
                };
            } },
        { "reply",
            [question, language](UiFixture& f, FixtureControl& c) {
                // Ends the reply the previous row held open. The hold, text and delay must be set
                // before send(), since generate() passes their current values to the playing
                // coroutine. The condition expects two messages again, hence the new conversation.
                c.release();
                c.newConversation();
                c.setHoldOpen(false);
                c.setReply(language == AppLanguage::spanish ? kSpanishReply : kReply);
                // The English reply has 48 words, so it takes roughly 240 ms, well inside the 4000
                // ms settle() allows.
                c.setPieceDelay(5);
                c.send(question);
                return [&f] {
                    return f.chat.messages().size() == 2 && !f.chat.messages().last().isStreaming
                        && f.chat.engineState().isReady();
                };
            } },
        { "model-error",
            [](UiFixture& f, FixtureControl& c) {
                c.stage(u"failed"_s);
                return [&f] { return f.chat.engineState().isFailed(); };
            } },
        { "update",
            [](UiFixture& f, FixtureControl& c) {
                // Replaces the failure from the row before, so the update is pictured without it.
                // The following row stages the failure again and relies on the version found here.
                c.stage(u"ready"_s);
                c.checkUpdates();
                return [&f] { return !f.updates.availableVersion().isEmpty(); };
            } },
        { "update-and-error",
            [](UiFixture& f, FixtureControl& c) {
                c.stage(u"failed"_s);
                return [&f] { return f.chat.engineState().isFailed(); };
            } },
        // The reply's card opened in its chapter, then the search.
        { "reader",
            [&view, bibleModel, spanish](UiFixture&, FixtureControl& c) {
                c.stage(u"ready"_s);
                // Functions declared in QML take their arguments as QVariant, so the map is
                // wrapped in one for the call.
                const QVariantMap card { { u"reference"_s, spanish ? u"Juan 14:27"_s : u"John 14:27"_s },
                    { u"translation"_s, spanish ? u"RV1909"_s : u"KJV"_s } };
                QMetaObject::invokeMethod(view.rootObject(), "openVerse", Q_ARG(QVariant, QVariant(card)));
                return [bibleModel] { return bibleModel() && bibleModel()->property("hasChapter").toBool(); };
            } },
        { "search",
            [&view, bibleModel, spanish](UiFixture&, FixtureControl&) {
                QMetaObject::invokeMethod(view.rootObject(), "openBibleSearch");
                // The English query includes its quotation marks. A search without hits never
                // meets the condition below, so it is reported as a state not reached.
                if (QObject* model = bibleModel())
                    model->setProperty("query", spanish ? u"quietos"_s : u"\"be still\""_s);
                return [bibleModel] {
                    QObject* model = bibleModel();
                    return model && !model->property("indexing").toBool() && model->property("totalCount").toInt() > 0;
                };
            } },
    };

    prepareUiEngine(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(Qt::white);
    view.resize(380, 550);

    int failures = 0;
    for (const Screen& screen : screens) {
        const auto done = screen.stage(fixture, control);
        // True on the first pass only: the view loads after the first row is staged, so it comes
        // up in that state. Rows that call the root object therefore cannot be first.
        if (!view.source().isValid()) {
            view.setSource(QUrl(QString::fromLatin1(kPopoverRootViewUrl)));
            if (view.status() != QQuickView::Ready) {
                for (const auto& error : view.errors())
                    std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
                return 1;
            }
            view.show();
        }
        // A timeout is counted but the picture is still taken, showing how far the screen got.
        if (!settle(done)) {
            std::fprintf(stderr, "%s: the state was not reached\n", screen.name);
            ++failures;
        }
        if (checkFit) {
            // Each misfit adds to the failures, so a single one makes the exit code 1 even though
            // the images are written.
            for (const QString& problem : TextFit::problems(&view)) {
                std::fprintf(stderr, "%s: %s\n", screen.name, qPrintable(problem));
                ++failures;
            }
        }
        const QImage image = view.grabWindow();
        const QString file = out.filePath(QString::fromLatin1(screen.name) + u".png"_s);
        if (image.isNull() || !image.save(file)) {
            std::fprintf(stderr, "%s: cannot write %s\n", screen.name, qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
    }
    return failures == 0 ? 0 : 1;
}
