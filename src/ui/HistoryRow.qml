import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// One saved conversation in the history drawer: its title on one line and the time of its last
// update. A click opens it; the context menu deletes it.
AbstractButton {
    id: row
    required property string title
    required property string timeText
    required property int index
    signal open()
    signal deleteRequested()

    leftPadding: 14
    rightPadding: 14
    topPadding: 7
    bottomPadding: 7
    hoverEnabled: true
    Accessible.name: title
    Accessible.description: timeText
    // Qt 6.4's controls leave the accessible Press action unhandled.
    Accessible.onPressAction: clicked()
    // The keyboard's ways to the row's actions: Return opens, Delete deletes, the menu key (or
    // Shift+F10) opens the context menu.
    Keys.onReturnPressed: row.open()
    Keys.onEnterPressed: row.open()
    Keys.onDeletePressed: row.deleteRequested()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            menu.popup(row, 20, row.height / 2)
            event.accepted = true
        }
    }
    // A row reached with Tab scrolls into view.
    onActiveFocusChanged: if (activeFocus && ListView.view) ListView.view.positionViewAtIndex(index, ListView.Contain)

    contentItem: ColumnLayout {
        spacing: 2
        Text {
            objectName: "historyRowTitle"
            Layout.fillWidth: true
            text: row.title
            font.pixelSize: Metrics.calloutSize
            color: Ui.Palette.primary
            elide: Text.ElideRight
            maximumLineCount: 1
            textFormat: Text.PlainText
        }
        Text {
            objectName: "historyRowTime"
            Layout.fillWidth: true
            text: row.timeText
            font.pixelSize: Metrics.caption2Size
            color: SystemColors.tertiary
        }
    }
    background: Rectangle {
        color: row.pressed ? SystemColors.pressed : (row.hovered ? SystemColors.hover : "transparent")
        border.width: row.visualFocus ? 2 : 0
        border.color: Ui.Palette.gold
    }

    onClicked: row.open()

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }
    ScreenDeleteMenu {
        id: menu
        onDeleteRequested: row.deleteRequested()
    }
    // For tests and keyboard users: the context menu's action without the menu.
    function requestDelete() { row.deleteRequested() }
}
