#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Where a popover of `size` opens for `anchor` (the tray icon's screen rectangle, or a 1 x 1
// rectangle at the cursor when the tray reports no geometry): centred under the anchor with a
// small gap, or above it when the anchor sits in the lower half of the screen (a bottom panel),
// then moved wholly inside `available` (the screen's work area). A popover larger than the area
// keeps its top-left corner inside it.
QPoint popoverPosition(const QRect& anchor, const QSize& size, const QRect& available);

// Gap between the anchor and the popover, in device-independent pixels.
inline constexpr int kPopoverGap = 4;

// Where a popover of `size` opens when nothing anchors it (no tray, or a tray without geometry
// for the hot key and `--toggle`): at the top right of `available`, where panels and their
// trays usually are, `kPopoverGap` in from both edges; kept inside `available` like the above.
QPoint popoverTopRightPosition(const QSize& size, const QRect& available);
