/*
 * Pure geometry on QRect, whose right() and bottom() name the last pixel inside, hence the + 1
 * wherever a far edge is needed.
 */
#include "popoverplacement.h"

#include <algorithm>

QPoint popoverPosition(const QRect& anchor, const QSize& size, const QRect& available)
{
    const bool opensAbove = anchor.center().y() > available.center().y();
    int x = anchor.center().x() - size.width() / 2;
    // An anchor with top 0 and height 24 has bottom() 23, so below it the popover starts at 23 + 1
    // + 4 = 28.
    int y = opensAbove ? anchor.top() - kPopoverGap - size.height() : anchor.bottom() + 1 + kPopoverGap;
    // Right and bottom limits first, so that a popover larger than the area keeps its top-left inside.
    x = std::max(std::min(x, available.right() + 1 - size.width()), available.left());
    y = std::max(std::min(y, available.bottom() + 1 - size.height()), available.top());
    return { x, y };
}

QPoint popoverTopRightPosition(const QSize& size, const QRect& available)
{
    const int x = std::max(available.right() + 1 - kPopoverGap - size.width(), available.left());
    const int y = std::min(
        available.top() + kPopoverGap, std::max(available.bottom() + 1 - size.height(), available.top()));
    return { x, y };
}
