// OrisonaDesk's entry point and the one place that knows the concrete classes: it builds the
// app's services once, then runs either the tray app (the default) or the terminal chat.
#include "appenvironment.h"
#include "backup/archiveexport.h"
#include "consolechat.h"
#include "firstavailablehotkey.h"
#include "globalhotkey.h"
#include "popoverwindow.h"
#include "scripture/scripturestore.h"
#include "singleinstance.h"
#include "trayshell.h"
#include "uiprobe.h"
#include "uiservices.h"

#ifdef Q_OS_LINUX
#include "linux/portalglobalhotkey.h"
#include "linux/x11globalhotkey.h"
#endif

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>

#include <cstdio>
#include <cstring>
#include <memory>

ORISONA_IMPORT_UI_MODULE()

namespace {

// Options that need no display: these run on a plain QCoreApplication, so `--help` works over
// ssh and `--console` works on a machine without a desktop.
bool needsNoDisplay(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        for (const char* option : { "--console", "-h", "--help", "--help-all", "-v", "--version", "--export" }) {
            if (std::strcmp(argv[i], option) == 0)
                return true;
        }
        if (std::strncmp(argv[i], "--export=", 9) == 0)
            return true;
    }
    return false;
}

bool hasDesktopSession()
{
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
        || qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

// Control-Alt-B for the platform the app runs on, or null with the reason on the terminal.
std::unique_ptr<GlobalHotKey> makeGlobalHotKey()
{
#ifdef Q_OS_LINUX
    // The portal hot key names the app on a connection of its own (see PortalGlobalHotKey).
    const auto portalHotKey = [] {
        return std::make_unique<PortalGlobalHotKey>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("orisona-hot-key")),
            QGuiApplication::desktopFileName());
    };
#endif
    const QString platform = QGuiApplication::platformName();
#ifdef Q_OS_LINUX
    if (platform == QLatin1String("xcb") && qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        std::vector<std::unique_ptr<GlobalHotKey>> candidates;
        candidates.push_back(portalHotKey());
        candidates.push_back(std::make_unique<X11GlobalHotKey>());
        return std::make_unique<FirstAvailableHotKey>(std::move(candidates));
    }
    if (platform == QLatin1String("xcb"))
        return std::make_unique<X11GlobalHotKey>();
    if (platform.startsWith(QLatin1String("wayland")))
        return portalHotKey();
#endif
    std::fprintf(stderr,
        "OrisonaDesk: running without the Control-Alt-B hot key: the '%s' platform has none.\n",
        qPrintable(platform));
    return nullptr;
}

// `--export DIR`: reads the saved stores (never writes them) and writes the export folder into
// DIR. Needs no display and no running app, and takes no part in the one-instance check.
int exportArchive(const QString& destination)
{
    ScriptureStore scripture(ScriptureStore::mainBundle());
    ArchiveExport exporter = ArchiveExport::forDefaultStores();
    exporter.setScripture(&scripture, AppLanguage::current());
    const ArchiveExport::Result result = exporter.exportTo(destination);
    if (!result.ok()) {
        std::fprintf(stderr, "OrisonaDesk: %s Nothing was exported.\n", qPrintable(result.error));
        return 1;
    }
    std::printf("Exported %d conversations and %d journal entries to %s\n", result.conversations,
        result.journalEntries, qPrintable(QDir::toNativeSeparators(result.folder)));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("OrisonaDesk"));
    QCoreApplication::setApplicationName(QStringLiteral("OrisonaDesk"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORISONA_VERSION));

    const bool tray = !needsNoDisplay(argc, argv);
    if (tray && !hasDesktopSession()) {
        std::fprintf(stderr,
            "OrisonaDesk lives in the desktop's system tray, and no desktop session was found (neither "
            "DISPLAY nor WAYLAND_DISPLAY is set). Start it with --console for the terminal chat.\n");
        return 1;
    }
    std::unique_ptr<QCoreApplication> app
        = tray ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A private companion for Bible study and prayer in the system tray. A click on the tray icon or "
        "Control-Alt-B opens the popover."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption console(QStringLiteral("console"),
        QStringLiteral(
            "Chat in the terminal instead of the tray popover (for desktops without a system tray)."));
    parser.addOption(console);
    const QCommandLineOption toggle(QStringLiteral("toggle"),
        QStringLiteral("Open the running app's popover, or close it when it is open, and exit; starts the "
                       "app with its popover open when none runs. Bind `orisona-desk --toggle` to a key "
                       "in the desktop's keyboard settings where Control-Alt-B is not available."));
    parser.addOption(toggle);
    const QCommandLineOption exportOption(QStringLiteral("export"),
        QStringLiteral("Write the chats and the journal as Markdown, with copies of the saved files, into "
                       "a new dated folder inside <folder>, then exit."),
        QStringLiteral("folder"));
    parser.addOption(exportOption);
    // For tests and demonstrations: canned replies without a model.
    QCommandLineOption scriptedEngine(QStringLiteral("scripted-engine"),
        QStringLiteral("Answer with the scripted engine instead of the local model."));
    scriptedEngine.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(scriptedEngine);
    // For the end-to-end test: answers questions about the popover's items on standard input.
    QCommandLineOption uiProbe(QStringLiteral("ui-probe"),
        QStringLiteral("Answer object names read on standard input with the popover's items."));
    uiProbe.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(uiProbe);
    parser.process(*app);
    if (parser.isSet(exportOption))
        return exportArchive(parser.value(exportOption));

    // One app per user: a later start (from the menu, or at login while one runs) opens the
    // running app's popover and exits before it builds anything. The terminal chat takes part
    // too, as a primary that cannot show itself: two processes would each rewrite the same chats
    // and journal files with what they hold, and the last writer would drop the other's changes.
    // Help and version start no app.
    SingleInstance instance;
    const bool terminal = parser.isSet(console);
    const bool toggling = parser.isSet(toggle) && !terminal;
    if (tray || terminal) {
        instance.setShowable(!terminal);
        switch (
            instance.start(toggling ? SingleInstance::Request::Toggle : SingleInstance::Request::Activate)) {
        case SingleInstance::Role::Secondary:
            if (terminal) {
                std::fprintf(stderr,
                    "OrisonaDesk is already running in the tray (its popover has been opened). Quit it "
                    "before starting the terminal chat: both would keep the same chats and journal.\n");
                return 1;
            }
            if (!toggling)
                std::printf("OrisonaDesk is already running: its popover has been opened.\n");
            return 0;
        case SingleInstance::Role::Busy:
            std::fprintf(stderr,
                "OrisonaDesk is already running as a terminal chat. Quit it before starting %s: both "
                "would keep the same chats and journal.\n",
                terminal ? "another one" : "the tray app");
            return 1;
        case SingleInstance::Role::Running:
            // The running app holds the lock but is still starting (or too busy to answer):
            // a second full app would rewrite the same chats and journal.
            std::fprintf(stderr, "%s It may still be starting: try again in a moment.\n",
                qPrintable(instance.errorText()));
            return 1;
        case SingleInstance::Role::Failed:
            // No other process holds the lock (or none could be had at all).
            std::fprintf(stderr, "OrisonaDesk: %s Starting anyway.\n", qPrintable(instance.errorText()));
            break;
        case SingleInstance::Role::Primary:
            break;
        }
        if (tray)
            QGuiApplication::setDesktopFileName(QStringLiteral("app.orisonadesk.OrisonaDesk"));
    }

    AppEnvironment environment(parser.isSet(scriptedEngine) ? AppEnvironment::EngineKind::Scripted
                                                            : AppEnvironment::EngineKind::LocalModel);
    if (parser.isSet(console)) {
        ConsoleChat chat(environment);
        chat.start();
        return app->exec();
    }

    QGuiApplication::setApplicationDisplayName(QStringLiteral("OrisonaDesk"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    registerUiServices(environment.uiServices());
    PopoverWindow popover;
    if (!popover.load(QUrl(QString::fromLatin1(kPopoverRootViewUrl)))) {
        std::fprintf(stderr, "OrisonaDesk: the popover's view could not be built.\n");
        return 1;
    }
    environment.watchPopover(popover);
    // A question usually follows the popover: the engine brings the model back into memory.
    QObject::connect(&popover, &PopoverWindow::popoverOpened, environment.engine(), &LLMEngine::warmUp);
    const std::unique_ptr<GlobalHotKey> hotKey = makeGlobalHotKey();
    // The settings screen tells what became of the key.
    if (hotKey) {
        QObject::connect(hotKey.get(), &GlobalHotKey::registered, environment.shortcut(),
            &ShortcutStatus::setHotKeyRegistered);
        QObject::connect(hotKey.get(), &GlobalHotKey::unavailable, environment.shortcut(),
            &ShortcutStatus::setHotKeyUnavailable);
    } else {
        environment.shortcut()->setHotKeyUnavailable(
            QStringLiteral("the '%1' platform has none").arg(QGuiApplication::platformName()));
    }
    TrayShell shell(popover, hotKey.get());
    QObject::connect(
        &shell, &TrayShell::newConversationRequested, environment.chat(), &ChatViewModel::newConversation);
    shell.start();
    QObject::connect(&instance, &SingleInstance::activationRequested, &shell, &TrayShell::openPopover);
    QObject::connect(&instance, &SingleInstance::toggleRequested, &shell,
        [&shell] { shell.togglePopover(TrayShell::Opener::Toggle); });
    // `--toggle` with no app running: this start is the app, and the shortcut's press opens it.
    if (toggling)
        shell.togglePopover(TrayShell::Opener::Toggle);
    std::unique_ptr<UiProbe> probe;
    if (parser.isSet(uiProbe))
        probe = std::make_unique<UiProbe>(popover.view());
    return app->exec();
}
