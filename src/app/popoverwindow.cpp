/*
 * Shows one fixed-size QML view as a popover and hides it again when it loses the focus. load()
 * builds the view, which later openings reuse: open() places, shows and activates it, and close()
 * only hides it. A focus loss starts m_closedByFocusLoss, which toggle() reads to tell a click
 * meant to close the popover from one meant to open it.
 */
#include "popoverwindow.h"

#include <QQuickItem>

#include "popoverplacement.h"
#include "uiservices.h"
#include "windowhints.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>

#include <cstdio>

namespace {

constexpr QSize kPopoverSize { 380, 550 };
// A focus loss this recent means the toggle's own click took the focus away.
constexpr qint64 kToggleAfterFocusLossMs = 400;

} // namespace

PopoverWindow::PopoverWindow(QObject* parent)
    : QObject(parent)
{
    m_view.setTitle(QStringLiteral("OrisonaDesk"));
    m_view.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    m_view.setResizeMode(QQuickView::SizeRootObjectToView);
    // Equal limits pin the size, so open() can place the window by kPopoverSize alone.
    m_view.setMinimumSize(kPopoverSize);
    m_view.setMaximumSize(kPopoverSize);
    m_view.resize(kPopoverSize);
    connect(&m_view, &QWindow::activeChanged, this, &PopoverWindow::onActiveChanged);
}

bool PopoverWindow::load(const QUrl& url)
{
    // Has to precede setSource(), which builds the view with this engine.
    prepareUiEngine(*m_view.engine());
    m_view.setSource(url);
    if (m_view.status() == QQuickView::Ready && m_view.rootObject()) {
        // Escape in the view, once nothing inside is left to close.
        if (m_view.rootObject()->metaObject()->indexOfSignal("closeRequested()") >= 0)
            connect(m_view.rootObject(), SIGNAL(closeRequested()), this, SLOT(close()));
        return true;
    }
    for (const QQmlError& error : m_view.errors())
        std::fprintf(stderr, "OrisonaDesk: %s\n", qPrintable(error.toString()));
    return false;
}

void PopoverWindow::toggle(const QRect& anchor, Focus focus)
{
    if (isOpen()) {
        close();
        return;
    }
    // The click that calls this can take the focus first and so close the popover. With the loss
    // 150 ms ago the toggle ends here and the popover stays closed; from 400 ms on it opens.
    // Invalidating spends the mark, so the next toggle opens even within that time.
    if (m_closedByFocusLoss.isValid() && m_closedByFocusLoss.elapsed() < kToggleAfterFocusLossMs) {
        m_closedByFocusLoss.invalidate();
        return;
    }
    open(anchor, focus);
}

void PopoverWindow::open(const QRect& anchor, Focus focus)
{
    if (isOpen()) {
        m_view.raise();
        m_view.requestActivate();
        if (focus == Focus::Question)
            focusQuestion();
        return;
    }
    // A null anchor, or one whose centre lies on no screen, falls back to the primary screen.
    QScreen* screen = anchor.isNull() ? nullptr : QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        m_view.setScreen(screen);
        m_view.setPosition(anchor.isNull()
                ? popoverTopRightPosition(kPopoverSize, screen->availableGeometry())
                : popoverPosition(anchor, kPopoverSize, screen->availableGeometry()));
    }
    m_hadFocus = false;
    m_closedByFocusLoss.invalidate();
    ::keepOutOfTaskBar(m_view);
    m_view.show();
    m_view.raise();
    m_view.requestActivate();
    if (focus == Focus::Question)
        focusQuestion();
    Q_EMIT popoverOpened();
}

// Untyped parameters of a QML function are QVariant, so the string is passed as one to match.
// Without a root object the request is dropped.
void PopoverWindow::showScreen(const QString& screen)
{
    if (QObject* root = m_view.rootObject())
        QMetaObject::invokeMethod(root, "showScreen", Q_ARG(QVariant, screen));
}

void PopoverWindow::focusQuestion()
{
    if (QObject* root = m_view.rootObject())
        QMetaObject::invokeMethod(root, "focusQuestion");
}

void PopoverWindow::close()
{
    if (!isOpen())
        return;
    m_view.hide();
    Q_EMIT popoverClosed();
}

void PopoverWindow::onActiveChanged()
{
    // Only a loss of focus the popover had counts: right after show it is not active yet.
    if (m_view.isActive()) {
        m_hadFocus = true;
        return;
    }
    if (!m_hadFocus || !isOpen())
        return;
    m_closedByFocusLoss.start();
    close();
}
