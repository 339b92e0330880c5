import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrisonaDesk.Services
import OrisonaDesk.Ui

// The history drawer: the saved conversations grouped by the day of their last update, newest
// first; a click reopens one, the context menu deletes one, the title bar's button starts a new
// conversation. Exactly 262 wide; the root places it at the trailing edge, slides it and dims
// the rest. Changes go through the chat controller only.
Item {
    id: root
    signal close()

    implicitWidth: Metrics.drawerWidth
    width: Metrics.drawerWidth

    // Labels are worked out against the day on which the drawer is shown; each showing starts
    // with the whole list, and keyboard users start in the search field.
    onVisibleChanged: {
        if (visible) {
            searchField.clear()
            history.refresh()
            searchField.forceActiveFocus()
        }
    }

    HistoryListModel {
        id: history
        store: ChatViewModel.store
        query: searchField.text
    }

    function newConversation() {
        ChatViewModel.newConversation()
        root.close()
    }
    function openRow(row) {
        ChatViewModel.openConversation(history.conversationAt(row))
        root.close()
    }
    function deleteRow(row) {
        ChatViewModel.deleteConversation(history.idAt(row))
    }

    Rectangle {
        anchors.fill: parent
        color: SystemColors.drawerMaterial
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Metrics.barPadding
            Layout.rightMargin: Metrics.barPadding
            Layout.topMargin: Metrics.titleBarVerticalPadding
            Layout.bottomMargin: Metrics.titleBarVerticalPadding
            spacing: 8
            ScreenTitleText {
                text: "History"
            }
            Item { Layout.fillWidth: true }
            SymbolButton {
                objectName: "historyNewButton"
                symbol: "square.and.pencil"
                symbolSize: Metrics.titleBarSymbolSize
                padding: 4
                focusPolicy: Qt.TabFocus
                help: "New conversation"
                onClicked: root.newConversation()
            }
        }

        TextField {
            id: searchField
            objectName: "historySearchField"
            Layout.fillWidth: true
            Layout.leftMargin: Metrics.barPadding
            Layout.rightMargin: Metrics.barPadding
            Layout.bottomMargin: 8
            placeholderText: "Search"
            Accessible.name: "Search conversations"
            font.pixelSize: Metrics.calloutSize
            selectByMouse: true
        }

        Divider { Layout.fillWidth: true }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "historyEmpty"
                anchors.fill: parent
                visible: history.empty && !history.noMatches
                spacing: 8
                Item { Layout.fillHeight: true }
                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "clock"
                    size: Metrics.title2Size
                    color: SystemColors.tertiary
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "No past chats yet"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    font.pixelSize: Metrics.calloutSize
                    color: SystemColors.secondary
                }
                Item { Layout.fillHeight: true }
            }

            Text {
                objectName: "historyNoMatches"
                anchors.centerIn: parent
                width: parent.width - 2 * Metrics.barPadding
                visible: history.noMatches
                text: "No matching conversations"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Metrics.calloutSize
                color: SystemColors.secondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            ListView {
                id: list
                objectName: "historyList"
                anchors.fill: parent
                visible: !history.empty
                clip: true
                model: history
                spacing: 6
                bottomMargin: 12
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                section.property: "dayLabel"
                section.criteria: ViewSection.FullString
                // This file's ids are used inside the inline component, as QML allows; qmllint wants
                // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
                // qmllint disable unqualified
                section.delegate: Text {
                    required property string section
                    objectName: "historySectionLabel"
                    Accessible.role: Accessible.Heading
                    Accessible.name: section
                    width: ListView.view ? ListView.view.width : 0
                    text: section
                    leftPadding: 14
                    rightPadding: 14
                    topPadding: 12
                    bottomPadding: 2 + list.spacing
                    font.pixelSize: Metrics.captionSize
                    font.weight: Font.DemiBold
                    color: SystemColors.secondary
                    elide: Text.ElideRight
                }
                // qmllint enable unqualified

                // This file's ids are used inside the inline component, as QML allows; qmllint wants
                // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
                // qmllint disable unqualified
                delegate: HistoryRow {
                    width: ListView.view.width
                    onOpen: root.openRow(index)
                    onDeleteRequested: root.deleteRow(index)
                }
                // qmllint enable unqualified
            }
        }
    }

    // The divider over the leading edge.
    Rectangle {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 1
        color: SystemColors.separator
    }
}
