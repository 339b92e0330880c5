import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// One journal entry: the leading mark (a toggle for prayers, a leaf for gratitude), the text in
// serif, the date and, for an answered entry, the answered note. The context menu deletes it.
Item {
    id: row
    required property string text
    required property string dateText
    required property bool answered
    required property bool isPrayer
    property string answeredText
    required property int index
    signal toggle()
    signal deleteRequested()

    implicitHeight: content.implicitHeight + 18

    // One stop of the Tab chain and one node for a screen reader. Space marks a prayer answered
    // (or not), Delete deletes, the menu key (or Shift+F10) opens the context menu.
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: row.text
    Accessible.description: row.dateText + (row.answered ? " · " + row.answeredText : "")
    Keys.onSpacePressed: if (row.isPrayer) row.toggle()
    Keys.onDeletePressed: row.deleteRequested()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            menu.popup(row, 20, row.height / 2)
            event.accepted = true
        }
    }
    onActiveFocusChanged: if (activeFocus && ListView.view) ListView.view.positionViewAtIndex(index, ListView.Contain)

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Ui.Palette.goldFaint
        border.color: row.activeFocus ? Ui.Palette.gold : Ui.Palette.goldSoft
        border.width: row.activeFocus ? 2 : 1
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 9
        anchors.bottomMargin: 9
        spacing: 10

        SymbolButton {
            objectName: "journalToggle"
            visible: row.isPrayer
            Layout.alignment: Qt.AlignTop
            padding: 1
            symbol: row.answered ? "checkmark.circle.fill" : "circle"
            symbolSize: Metrics.markSymbolSize
            symbolColor: row.answered ? Ui.Palette.gold : SystemColors.secondary
            background: null
            accessibleName: row.answered ? "Answered" : "Not answered"
            onClicked: row.toggle()
        }
        SymbolIcon {
            objectName: "journalLeaf"
            visible: !row.isPrayer
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 2
            name: "leaf.fill"
            size: Metrics.captionSize
            color: Ui.Palette.gold
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 2
            Text {
                objectName: "journalEntryText"
                Layout.fillWidth: true
                text: row.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Fonts.serif
                font.pixelSize: Metrics.replySize
                font.strikeout: row.answered
                color: row.answered ? SystemColors.secondary : Ui.Palette.primary
            }
            Row {
                spacing: 6
                Text {
                    objectName: "journalEntryDate"
                    text: row.dateText
                    font.pixelSize: Metrics.caption2Size
                    color: SystemColors.tertiary
                }
                Text {
                    objectName: "journalAnsweredNote"
                    visible: row.answered
                    text: "· " + row.answeredText
                    font.pixelSize: Metrics.caption2Size
                    color: Ui.Palette.gold
                }
            }
        }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }
    ScreenDeleteMenu {
        id: menu
        onDeleteRequested: row.deleteRequested()
    }
    function requestDelete() { row.deleteRequested() }
}
