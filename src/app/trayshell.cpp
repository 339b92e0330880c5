#include "trayshell.h"

#include "globalhotkey.h"
#include "popoverwindow.h"
#include "trayicon.h"
#include "windowhints.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QStandardPaths>

#include <cstdio>

TrayShell::TrayShell(PopoverWindow& popover, GlobalHotKey* hotKey, QObject* parent)
    : QObject(parent)
    , m_popover(popover)
    , m_hotKey(hotKey)
{
    m_icon.setToolTip(QStringLiteral("OrisonaDesk"));
    updateIconAppearance();
    buildMenu();
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            togglePopover(Opener::Click);
    });
    m_trayWait.setInterval(1000);
    connect(&m_trayWait, &QTimer::timeout, this, &TrayShell::showIconWhenTrayExists);
    m_noTrayOpen.setSingleShot(true);
    m_noTrayOpen.setInterval(kNoTrayOpenDelayMs);
    connect(&m_noTrayOpen, &QTimer::timeout, this, &TrayShell::openWithoutTray);
    // The panel's appearance follows the desktop's theme; a theme switch repaints the glyph.
    qApp->installEventFilter(this);
}

void TrayShell::buildMenu()
{
    // Window chrome: English, like the popover's own titles. On StatusNotifierItem hosts Qt
    // exports this menu over D-Bus (hosts that open a menu on a click show it then).
    QAction* open = m_menu.addAction(QStringLiteral("Open OrisonaDesk"));
    open->setObjectName(QStringLiteral("menuOpen"));
    m_menu.setDefaultAction(open);
    connect(open, &QAction::triggered, this, [this] { openFromMenu(QStringLiteral("chat")); });
    QAction* newConversation = m_menu.addAction(QStringLiteral("New Conversation"));
    newConversation->setObjectName(QStringLiteral("menuNewConversation"));
    connect(newConversation, &QAction::triggered, this, [this] {
        Q_EMIT newConversationRequested();
        openFromMenu(QStringLiteral("chat"));
    });
    QAction* journal = m_menu.addAction(QStringLiteral("Journal"));
    journal->setObjectName(QStringLiteral("menuJournal"));
    connect(journal, &QAction::triggered, this, [this] { openFromMenu(QStringLiteral("journal")); });
    QAction* settings = m_menu.addAction(QStringLiteral("Settings"));
    settings->setObjectName(QStringLiteral("menuSettings"));
    connect(settings, &QAction::triggered, this, [this] { openFromMenu(QStringLiteral("settings")); });
    m_menu.addSeparator();
    QAction* quit = m_menu.addAction(QStringLiteral("Quit"));
    quit->setObjectName(QStringLiteral("menuQuit"));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    // The popover closes first: an open one would lose the focus to the menu, and closing it
    // then would take the menu down with it.
    connect(&m_menu, &QMenu::aboutToShow, this, [this] { m_popover.close(); });
    m_icon.setContextMenu(&m_menu);
}

void TrayShell::start()
{
    if (m_hotKey) {
        connect(m_hotKey, &GlobalHotKey::activated, this, [this] { togglePopover(Opener::HotKey); });
        connect(m_hotKey, &GlobalHotKey::unavailable, this, [](const QString& reason) {
            std::fprintf(
                stderr, "OrisonaDesk: running without the Control-Alt-B hot key: %s\n", qPrintable(reason));
        });
        m_hotKey->start();
    }
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        updateIconAppearance();
        m_icon.show();
        return;
    }
    std::fprintf(stderr,
        "OrisonaDesk: no system tray is available yet; waiting for one. The popover opens by itself "
        "meanwhile; Control-Alt-B or `orisona-desk --toggle` opens and closes it.\n");
    m_trayWait.start();
    m_noTrayOpen.start();
}

void TrayShell::showIconWhenTrayExists()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_trayWait.stop();
    m_noTrayOpen.stop();
    std::fprintf(stderr, "OrisonaDesk: a system tray appeared; the icon is in it.\n");
    updateIconAppearance();
    m_icon.show();
}

void TrayShell::openWithoutTray()
{
    if (m_icon.isVisible())
        return;
    std::fprintf(stderr, "OrisonaDesk: still no system tray; the popover has been opened.\n");
    m_popover.open(popoverAnchor(Opener::NoTray), PopoverWindow::Focus::Question);
}

void TrayShell::openFromMenu(const QString& screen)
{
    m_noTrayOpen.stop();
    m_popover.showScreen(screen);
    m_popover.open(popoverAnchor(Opener::Menu), PopoverWindow::Focus::Question);
}

QRect TrayShell::popoverAnchor(Opener opener) const
{
    // An XEmbed tray reports where the icon is: the popover opens under (or over) it.
    const QRect icon = m_icon.isVisible() ? m_icon.geometry() : QRect();
    if (!icon.isEmpty())
        return icon;
    // A StatusNotifierItem host (or no tray) reports nothing. A click happened at the pointer,
    // so the popover opens there; a key or a command has no place of its own, so it opens at
    // the top right of the work area (a null anchor), where panels usually are.
    if (opener == Opener::Click)
        return QRect(QCursor::pos(), QSize(1, 1));
    return {};
}

void TrayShell::togglePopover(Opener opener)
{
    // The user has reached the popover: it no longer opens by itself.
    m_noTrayOpen.stop();
    m_popover.toggle(popoverAnchor(opener),
        opener == Opener::Click ? PopoverWindow::Focus::Keep : PopoverWindow::Focus::Question);
}

void TrayShell::openPopover()
{
    m_noTrayOpen.stop();
    m_popover.open(popoverAnchor(Opener::Toggle));
}

void TrayShell::updateIconAppearance()
{
    // A tray that names its text colour knows its panel best; otherwise the desktop's palette.
    const QColor glyph
        = systemTrayForeground().value_or(trayGlyphColor(panelAppearance(QGuiApplication::palette())));
    // Hosts that find the installed symbolic icon by name draw it in their panel's colour (a
    // build tree has none installed, and then the pixmaps are all they get).
    const bool named = traySymbolicIconInstalled(QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation));
    m_icon.setIcon(trayBookIcon(glyph, named ? QString::fromLatin1(kTraySymbolicIconName) : QString()));
}

bool TrayShell::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        updateIconAppearance();
    return QObject::eventFilter(watched, event);
}
