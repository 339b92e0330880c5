pragma Singleton
import QtQuick

// The shared colours of the views (sRGB, opaque unless stated).
QtObject {
    readonly property color gold: Qt.rgba(0.79, 0.63, 0.29, 1)
    readonly property color goldLight: Qt.rgba(0.90, 0.80, 0.54, 1)
    readonly property color navy: Qt.rgba(0.10, 0.20, 0.36, 1)
    readonly property color cream: Qt.rgba(0.98, 0.96, 0.90, 1)
    readonly property color goldFaint: Qt.rgba(0.79, 0.63, 0.29, 0.10)
    readonly property color goldSoft: Qt.rgba(0.79, 0.63, 0.29, 0.22)
    readonly property color primary: "#1d1d1f"
    readonly property color readyGreen: Qt.rgba(0.18, 0.72, 0.42, 1)
    readonly property color idleGray: "#8e8e93"
}
