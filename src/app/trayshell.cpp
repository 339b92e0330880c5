#include "trayshell.h"

#include "globalhotkey.h"
#include "popoverwindow.h"
#include "trayicon.h"
#include "windowhints.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include <cstdio>

TrayShell::TrayShell(PopoverWindow& popover, GlobalHotKey* hotKey, QObject* parent)
    : QObject(parent)
    , m_popover(popover)
    , m_hotKey(hotKey)
{
    m_icon.setToolTip(QStringLiteral("OrisonaDesk"));
    updateIconAppearance();
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            togglePopover();
    });
    m_trayWait.setInterval(1000);
    connect(&m_trayWait, &QTimer::timeout, this, &TrayShell::showIconWhenTrayExists);
    // The panel's appearance follows the desktop's theme; a theme switch repaints the glyph.
    qApp->installEventFilter(this);
}

void TrayShell::start()
{
    if (m_hotKey) {
        connect(m_hotKey, &GlobalHotKey::activated, this, &TrayShell::togglePopover);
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
        "OrisonaDesk: no system tray is available yet; waiting for one (Control-Alt-B opens the popover "
        "meanwhile, or start with --console for the terminal chat).\n");
    m_trayWait.start();
}

void TrayShell::showIconWhenTrayExists()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_trayWait.stop();
    std::fprintf(stderr, "OrisonaDesk: a system tray appeared; the icon is in it.\n");
    updateIconAppearance();
    m_icon.show();
}

QRect TrayShell::popoverAnchor() const
{
    // A StatusNotifierItem host reports no geometry: the popover then opens at the cursor,
    // which is where the click (or the user's attention) is.
    QRect anchor = m_icon.isVisible() ? m_icon.geometry() : QRect();
    if (anchor.isEmpty())
        anchor = QRect(QCursor::pos(), QSize(1, 1));
    return anchor;
}

void TrayShell::togglePopover()
{
    m_popover.toggle(popoverAnchor());
}

void TrayShell::openPopover()
{
    m_popover.open(popoverAnchor());
}

void TrayShell::updateIconAppearance()
{
    // A tray that names its text colour knows its panel best; otherwise the desktop's palette.
    const QColor glyph
        = systemTrayForeground().value_or(trayGlyphColor(panelAppearance(QGuiApplication::palette())));
    m_icon.setIcon(trayBookIcon(glyph));
}

bool TrayShell::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        updateIconAppearance();
    return QObject::eventFilter(watched, event);
}
