import QtQuick
import OrisonaDesk.Services
import OrisonaDesk.Ui
// Qualified: QtQuick has a Palette type of its own, and the compiled lookup of the bare name
// never resolves (the app hangs while building the view).
import OrisonaDesk.Ui as Ui

// Placeholder root until the screens are built: the popover hosts this item and fills its window.
Rectangle {
    id: root
    implicitWidth: Metrics.popoverWidth
    implicitHeight: Metrics.popoverHeight
    color: Ui.Palette.cream
    Text {
        anchors.centerIn: parent
        text: ChatViewModel.engineState.isReady ? "Offline Mode" : "Loading model…"
    }
}
