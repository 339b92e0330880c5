import QtQuick
import OrisonaDesk.Services
import OrisonaDesk.Ui

// Placeholder root until the screens are built: the popover hosts this item and fills its window.
Rectangle {
    id: root
    implicitWidth: Metrics.popoverWidth
    implicitHeight: Metrics.popoverHeight
    color: Palette.cream
    Text {
        anchors.centerIn: parent
        text: ChatViewModel.engineState.isReady ? "Offline Mode" : "Loading model…"
    }
}
