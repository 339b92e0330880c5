#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

class GlobalHotKey;
class PopoverWindow;

// The tray side of the app: the book icon in the panel with its menu, the hot key, `--toggle`,
// and all of them opening the popover. Without a system tray at start it waits for one,
// re-checking every second, while the hot key already works; when none has come after
// `kNoTrayOpenDelayMs` the popover opens by itself, so a start from the menu always shows the app.
class TrayShell : public QObject {
    Q_OBJECT
public:
    // How the popover was asked for: decides where it opens and where the keyboard focus goes.
    enum class Opener { Click, HotKey, Toggle, Menu, NoTray };

    static constexpr int kNoTrayOpenDelayMs = 2000;

    // `hotKey` may be null (no hot key on this platform); neither is owned.
    TrayShell(PopoverWindow& popover, GlobalHotKey* hotKey, QObject* parent = nullptr);

    void start();
    // Opens the popover (a later start of the app asks for this); does nothing when it is open.
    void openPopover();
    // Opens the popover when closed, closes it when open (`--toggle` asks for this).
    void togglePopover(Opener opener);

    // The icon's menu, whose actions' texts are the menu's items (for tests and D-Bus hosts).
    QMenu& menu() { return m_menu; }

Q_SIGNALS:
    // The menu's "New Conversation": the chat should start a new conversation.
    void newConversationRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenu();
    void showIconWhenTrayExists();
    void openWithoutTray();
    void openFromMenu(const QString& screen);
    QRect popoverAnchor(Opener opener) const;
    void updateIconAppearance();

    PopoverWindow& m_popover;
    GlobalHotKey* m_hotKey;
    QSystemTrayIcon m_icon;
    QMenu m_menu;
    QTimer m_trayWait;
    QTimer m_noTrayOpen;
};
