import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// The journal screen: gratitude notes or prayer requests, one list at a time, a composer at
// the bottom. Texts follow the language in force (UiStrings).
// Every change goes to the journal store; the screen keeps only its kind and draft, afresh each
// time it is shown.
Item {
    id: root
    signal close()

    readonly property bool prayers: journal.kind === JournalScreenModel.Prayer

    JournalScreenModel {
        id: journal
        store: JournalStore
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
            SymbolButton {
                objectName: "journalBackButton"
                symbol: "chevron.left"
                symbolSize: Metrics.titleBarSymbolSize
                padding: 4
                focusPolicy: Qt.TabFocus
                accessibleName: "Back"
                onClicked: root.close()
            }
            ScreenTitleText {
                objectName: "journalTitle"
                Layout.fillWidth: true
                text: UiStrings.journalTitle
            }
        }

        ScreenSegmentedSwitch {
            objectName: "journalKindSwitch"
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.bottomMargin: 8
            labels: [UiStrings.gratitudeLabel, UiStrings.prayersLabel]
            currentIndex: root.prayers ? 1 : 0
            onActivated: index => journal.kind = index === 1 ? JournalScreenModel.Prayer : JournalScreenModel.Gratitude
        }

        Divider { Layout.fillWidth: true }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: list
                objectName: "journalList"
                anchors.fill: parent
                visible: !journal.empty
                clip: true
                model: journal
                spacing: 8
                topMargin: 14
                bottomMargin: 14
                leftMargin: 14
                rightMargin: 14
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                // This file's ids are used inside the inline component, as QML allows; qmllint wants
                // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
                // qmllint disable unqualified
                delegate: JournalRow {
                    width: list.width - list.leftMargin - list.rightMargin
                    answeredText: UiStrings.answeredLabel
                    onToggle: journal.toggleAnswered(index)
                    onDeleteRequested: journal.remove(index)
                }
                // qmllint enable unqualified
            }

            ColumnLayout {
                objectName: "journalEmpty"
                anchors.fill: parent
                visible: journal.empty
                spacing: 8
                Item { Layout.fillHeight: true }
                SymbolIcon {
                    objectName: "journalEmptySymbol"
                    Layout.alignment: Qt.AlignHCenter
                    name: root.prayers ? "hands.and.sparkles" : "heart"
                    size: Metrics.title2Size
                    color: SystemColors.tertiary
                }
                Text {
                    objectName: "journalEmptyText"
                    Layout.alignment: Qt.AlignHCenter
                    text: UiStrings.journalEmptyText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    font.pixelSize: Metrics.calloutSize
                    color: SystemColors.secondary
                }
                Item { Layout.fillHeight: true }
            }
        }

        Divider { Layout.fillWidth: true }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 8

            Rectangle {
                objectName: "journalFieldBox"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                implicitHeight: Math.min(field.implicitHeight, field.maxHeight)
                radius: 12
                color: Qt.rgba(Ui.Palette.primary.r, Ui.Palette.primary.g, Ui.Palette.primary.b, 0.05)

                Flickable {
                    id: flick
                    anchors.fill: parent
                    contentWidth: width
                    contentHeight: field.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    flickableDirection: Flickable.VerticalFlick
                    ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

                    TextArea.flickable: TextArea {
                        id: field
                        objectName: "journalField"
                        Accessible.name: placeholderText
                        WrappingPlaceholder { textArea: field }
                        // Tab moves on instead of typing a tab character.
                        Keys.onTabPressed: event => { field.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason); event.accepted = true }
                        Keys.onBacktabPressed: event => { field.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason); event.accepted = true }
                        // One to three lines, then it scrolls.
                        readonly property real maxHeight: 3 * fontMetrics.lineSpacing + topPadding + bottomPadding
                        leftPadding: 10
                        rightPadding: 10
                        topPadding: 8
                        bottomPadding: 8
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font.pixelSize: Metrics.calloutSize
                        color: Ui.Palette.primary
                        placeholderText: root.prayers ? UiStrings.prayerPlaceholder : UiStrings.gratitudePlaceholder
                        placeholderTextColor: SystemColors.tertiary
                        background: null
                        text: journal.draft
                        onTextChanged: journal.draft = text
                        // Return adds (also while the button is disabled); Shift+Return breaks the line.
                        Keys.onReturnPressed: event => {
                            if (event.modifiers & Qt.ShiftModifier) {
                                event.accepted = false
                                return
                            }
                            journal.add()
                        }
                        Keys.onEnterPressed: event => journal.add()
                        FontMetrics {
                            id: fontMetrics
                            font: field.font
                        }
                    }
                }
            }

            SymbolButton {
                objectName: "journalAddButton"
                Layout.alignment: Qt.AlignBottom
                symbol: "arrow.up.circle.fill"
                symbolSize: Metrics.title2Size
                symbolColor: journal.canAdd ? Ui.Palette.gold : SystemColors.secondary
                enabled: journal.canAdd
                // Gray when there is nothing to add, as the chat's send button.
                opacity: 1
                focusPolicy: Qt.TabFocus
                accessibleName: "Add"
                background: null
                onClicked: journal.add()
            }
        }
    }
}
