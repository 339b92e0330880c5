import QtQuick
import QtQuick.Controls
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// The row of four quick-prompt chips; choosing one hands its full prompt to `select`.
Item {
    id: root
    required property bool isEnabled
    signal select(string prompt)

    implicitHeight: chips.implicitHeight + 2 * Metrics.chipRowVerticalPadding
    enabled: isEnabled
    opacity: isEnabled ? 1 : 0.5

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: chips.implicitWidth + 2 * Metrics.barPadding
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Row {
            id: chips
            x: Metrics.barPadding
            y: Metrics.chipRowVerticalPadding
            spacing: 8

            Repeater {
                model: UiStrings.quickPrompts
                // This file's ids are used inside the inline component, as QML allows; qmllint wants
                // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
                // qmllint disable unqualified
                delegate: AbstractButton {
                    id: chip
                    required property var modelData
                    required property int index
                    objectName: "chip" + index
                    text: modelData.label
                    hoverEnabled: true
                    focusPolicy: Qt.TabFocus
                    // A chip reached with Tab scrolls into view.
                    onActiveFocusChanged: if (activeFocus) {
                        const left = x + chips.x - 4
                        const right = x + chips.x + width + 4
                        if (left < flick.contentX)
                            flick.contentX = Math.max(0, left)
                        else if (right > flick.contentX + flick.width)
                            flick.contentX = Math.min(flick.contentWidth - flick.width, right - flick.width)
                    }
                    leftPadding: Metrics.chipHorizontalPadding
                    rightPadding: Metrics.chipHorizontalPadding
                    topPadding: Metrics.chipVerticalPadding
                    bottomPadding: Metrics.chipVerticalPadding
                    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
                    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
                    Accessible.name: text
                    Accessible.role: Accessible.Button
                    // Qt 6.4's controls leave the accessible Press action unhandled.
                    Accessible.onPressAction: clicked()

                    contentItem: Row {
                        spacing: 4
                        SymbolIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: chip.modelData.symbol
                            color: Ui.Palette.primary
                            size: Metrics.captionSize + 2
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: chip.text
                            color: Ui.Palette.primary
                            font.pixelSize: Metrics.captionSize
                            font.weight: Font.Medium
                        }
                    }
                    background: Rectangle {
                        radius: height / 2
                        color: Qt.rgba(0, 0, 0, chip.down ? 0.12 : (chip.hovered ? 0.09 : 0.06))
                        border.width: chip.visualFocus ? 2 : 1
                        border.color: chip.visualFocus ? Ui.Palette.gold : Qt.rgba(0, 0, 0, 0.07)
                    }
                    onClicked: root.select(modelData.prompt)
                }
                // qmllint enable unqualified
            }
        }
    }
}
