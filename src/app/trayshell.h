#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

class GlobalHotKey;
class PopoverWindow;

// The tray side of the app: the book icon in the panel, the hot key, and both toggling the
// popover. Without a system tray at start it waits for one, re-checking every second, while the
// hot key already works.
class TrayShell : public QObject {
    Q_OBJECT
public:
    // `hotKey` may be null (no hot key on this platform); neither is owned.
    TrayShell(PopoverWindow& popover, GlobalHotKey* hotKey, QObject* parent = nullptr);

    void start();
    // Opens the popover (a later start of the app asks for this); does nothing when it is open.
    void openPopover();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showIconWhenTrayExists();
    void togglePopover();
    QRect popoverAnchor() const;
    void updateIconAppearance();

    PopoverWindow& m_popover;
    GlobalHotKey* m_hotKey;
    QSystemTrayIcon m_icon;
    QTimer m_trayWait;
};
