pragma Singleton
import QtQuick

// Sizes shared by the views, in device-independent pixels (the popover's points).
QtObject {
    readonly property int popoverWidth: 380
    readonly property int popoverHeight: 550
    readonly property int popoverMinHeight: 360
}
