#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QQuickView>
#include <QRect>

// The popover: a frameless Qt Quick window of fixed size holding the root view. Built once and
// kept for the life of the process; closing hides it, so the view tree and its state survive.
// It closes when it loses the focus, and a toggle that arrives right after such a close (the
// click on the tray icon that took the focus away) leaves it closed instead of reopening it.
class PopoverWindow : public QObject {
    Q_OBJECT
public:
    explicit PopoverWindow(QObject* parent = nullptr);

    // Loads `url` into the window; false (with the QML errors printed) when it cannot be built.
    bool load(const QUrl& url);

    bool isOpen() const { return m_view.isVisible(); }
    QQuickView& view() { return m_view; }

    // What an opening does to the keyboard focus inside the popover.
    enum class Focus {
        // The view's own (the question field on its first appearance, else where the user left it).
        Keep,
        // Into the question field when the chat shows: the user asked with the keyboard.
        Question,
    };

    // Opens the popover for `anchor` (see popoverPosition; a null rectangle: the top right of
    // the primary screen's work area) or closes it when it is open.
    void toggle(const QRect& anchor, Focus focus = Focus::Keep);
    // Opens it, or raises and activates it where it is when it is open already.
    void open(const QRect& anchor, Focus focus = Focus::Keep);

public Q_SLOTS:
    void close();
    // Switches the view to one of its screens: "chat", "journal" or "settings" (first run
    // stays first).
    void showScreen(const QString& screen);

public:

Q_SIGNALS:
    // The popover has just been shown (a hook for work that should start when the user looks).
    void popoverOpened();
    void popoverClosed();

private:
    void onActiveChanged();
    void focusQuestion();

    QQuickView m_view;
    bool m_hadFocus = false;
    QElapsedTimer m_closedByFocusLoss;
};
