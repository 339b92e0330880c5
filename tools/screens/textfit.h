#pragma once

// Finds text that does not fit on a screen: a Text item cut short (elided or its lines limited)
// where the view does not mean it to be, text wider or taller than its own box, and text pushed
// outside the window or outside an ancestor that clips it. Header only: the chat screenshot tool
// and the screens' tool both use it.
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QSet>
#include <QStringList>

namespace TextFit {

// Items (by objectName) that are meant to be cut to their box: a history row's title and the
// update banner's sentence are limited to one line.
inline const QSet<QString>& mayBeCut()
{
    static const QSet<QString> names { QStringLiteral("historyRowTitle"), QStringLiteral("message") };
    return names;
}

namespace detail {

inline bool isFlickable(const QQuickItem* item)
{
    return item->inherits("QQuickFlickable");
}

inline QString describe(const QQuickItem* item, const QString& text)
{
    const QString name = item->objectName().isEmpty() ? QString() : item->objectName() + QLatin1Char(' ');
    return name + QLatin1Char('"') + text.left(60) + QLatin1Char('"');
}

// Whether `inner` (scene coordinates) lies inside `outer` on one axis, with a pixel of slack
// for rounding.
inline bool insideX(const QRectF& inner, const QRectF& outer)
{
    return inner.left() >= outer.left() - 1 && inner.right() <= outer.right() + 1;
}
inline bool insideY(const QRectF& inner, const QRectF& outer)
{
    return inner.top() >= outer.top() - 1 && inner.bottom() <= outer.bottom() + 1;
}

inline void checkText(QQuickItem* item, const QRectF& windowRect, QStringList& problems)
{
    const QString text = item->property("text").toString();
    if (text.trimmed().isEmpty() || item->width() <= 0)
        return;
    const bool cutAllowed = mayBeCut().contains(item->objectName());
    if (item->property("truncated").toBool() && !cutAllowed)
        problems << describe(item, text) + QStringLiteral(" is cut short");
    const qreal contentWidth = item->property("contentWidth").toReal();
    const qreal contentHeight = item->property("contentHeight").toReal();
    if (contentWidth > item->width() + 1 && !cutAllowed)
        problems << describe(item, text)
                + QStringLiteral(" is %1 wide in a box of %2").arg(contentWidth).arg(item->width());
    if (contentHeight > item->height() + 1)
        problems << describe(item, text)
                + QStringLiteral(" is %1 high in a box of %2").arg(contentHeight).arg(item->height());

    // The box must be inside every ancestor that clips it and inside the window, except along an
    // axis on which a flickable between them scrolls it into view.
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    bool scrollsX = false, scrollsY = false;
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
        if (isFlickable(p)) {
            const qreal cw = p->property("contentWidth").toReal();
            const qreal ch = p->property("contentHeight").toReal();
            scrollsX = scrollsX || cw > p->width() + 1;
            scrollsY = scrollsY || ch > p->height() + 1 || p->inherits("QQuickListView");
        }
        if (!p->clip())
            continue;
        const QRectF clipRect = p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
        if ((!scrollsX && !insideX(box, clipRect)) || (!scrollsY && !insideY(box, clipRect)))
            problems << describe(item, text) + QStringLiteral(" lies outside a clipping item");
    }
    if ((!scrollsX && !insideX(box, windowRect)) || (!scrollsY && !insideY(box, windowRect)))
        problems << describe(item, text) + QStringLiteral(" lies outside the window");
}

inline void walk(QQuickItem* item, qreal opacity, const QRectF& windowRect, QStringList& problems)
{
    if (!item->isVisible())
        return;
    opacity *= item->opacity();
    if (opacity <= 0.01)
        return;
    if (item->inherits("QQuickText"))
        checkText(item, windowRect, problems);
    for (QQuickItem* child : item->childItems())
        walk(child, opacity, windowRect, problems);
}

} // namespace detail

// Every text on `window` (popups included) that does not fit; empty when all fit.
inline QStringList problems(QQuickWindow* window)
{
    QStringList found;
    const QRectF windowRect(0, 0, window->width(), window->height());
    detail::walk(window->contentItem(), 1.0, windowRect, found);
    found.removeDuplicates();
    return found;
}

} // namespace TextFit
