import QtQuick
import QtQuick.Layouts
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// The main column's title bar: the app's name, the engine's status and the buttons to the
// journal, the history and the settings.
Item {
    id: root
    required property var engineState
    signal journal()
    signal history()
    signal settings()
    signal bible()

    implicitHeight: row.implicitHeight + 2 * Metrics.headerVerticalPadding

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Metrics.barPadding
        anchors.rightMargin: Metrics.barPadding
        anchors.topMargin: Metrics.headerVerticalPadding
        anchors.bottomMargin: Metrics.headerVerticalPadding
        spacing: 8

        ColumnLayout {
            spacing: 1
            Layout.alignment: Qt.AlignVCenter
            Text {
                text: "OrisonaDesk"
                Accessible.role: Accessible.Heading
                Accessible.name: text
                color: Ui.Palette.primary
                font.family: Fonts.serif
                font.pixelSize: Metrics.headerTitleSize
                font.weight: Font.DemiBold
            }
            RowLayout {
                spacing: 5
                Rectangle {
                    objectName: "statusDot"
                    Layout.alignment: Qt.AlignVCenter
                    implicitWidth: Metrics.statusDotSize
                    implicitHeight: Metrics.statusDotSize
                    radius: Metrics.statusDotSize / 2
                    color: ChatPresentation.isStatusReady(root.engineState) ? Ui.Palette.readyGreen : Ui.Palette.idleGray
                }
                Text {
                    objectName: "statusText"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Status: " + text
                    text: UiStrings.engineStatusText(root.engineState, UiStrings.language)
                    color: SystemColors.secondary
                    font.pixelSize: Metrics.captionSize
                }
            }
        }
        Item { Layout.fillWidth: true }
        SymbolButton {
            objectName: "bibleButton"
            symbol: "magnifyingglass"
            help: "Search the Bible"
            focusPolicy: Qt.TabFocus
            onClicked: root.bible()
        }
        SymbolButton {
            objectName: "journalButton"
            symbol: "heart.text.square"
            help: "Gratitude & Prayers"
            accessibleName: "Journal"
            focusPolicy: Qt.TabFocus
            onClicked: root.journal()
        }
        SymbolButton {
            objectName: "historyButton"
            symbol: "clock.arrow.circlepath"
            help: "History"
            accessibleName: "Conversation history"
            focusPolicy: Qt.TabFocus
            onClicked: root.history()
        }
        SymbolButton {
            objectName: "settingsButton"
            symbol: "gearshape"
            help: "Settings"
            accessibleName: "Settings"
            focusPolicy: Qt.TabFocus
            onClicked: root.settings()
        }
    }
}
