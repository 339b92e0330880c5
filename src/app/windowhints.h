#pragma once

#include <QColor>

#include <optional>

class QWindow;

// Asks the window manager to leave `window` out of the task bar and the window switcher
// (_NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER on X11). Call before every show: window managers
// drop the state when a window is withdrawn. Does nothing where the platform has no such hint.
void keepOutOfTaskBar(QWindow& window);

// The foreground (text) colour the system tray asks its icons to use, where the tray says
// (_NET_SYSTEM_TRAY_COLORS of an XEmbed tray, set by GTK panels); nothing elsewhere.
std::optional<QColor> systemTrayForeground();
