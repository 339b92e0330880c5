pragma Singleton
import QtQuick

// The platform's system colours the views use beside the palette (light appearance).
QtObject {
    // The popover's background material.
    readonly property color material: "#f6f4ef"
    readonly property color secondary: Qt.rgba(0, 0, 0, 0.55)
    readonly property color tertiary: Qt.rgba(0, 0, 0, 0.32)
    readonly property color separator: Qt.rgba(0, 0, 0, 0.10)
    readonly property color orange: "#ff9500"
    readonly property color red: "#ff3b30"
    // Pointer feedback on borderless buttons and rows.
    readonly property color hover: Qt.rgba(0, 0, 0, 0.06)
    readonly property color pressed: Qt.rgba(0, 0, 0, 0.12)
    // The history drawer's regular material: nearly opaque, over the dimmed column.
    readonly property color drawerMaterial: Qt.rgba(0.965, 0.962, 0.955, 0.985)
    // Bordered buttons.
    readonly property color controlFill: "#ffffff"
    readonly property color controlBorder: Qt.rgba(0, 0, 0, 0.16)
    // Text on the update banner.
    readonly property color updateText: Qt.rgba(0.23, 0.17, 0.03, 1)
}
