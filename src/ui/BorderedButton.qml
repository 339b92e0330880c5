import QtQuick
import QtQuick.Controls
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// A small bordered push button with a text label.
AbstractButton {
    id: control
    hoverEnabled: true
    focusPolicy: Qt.NoFocus
    leftPadding: 9
    rightPadding: 9
    topPadding: 3
    bottomPadding: 3
    font.pixelSize: Metrics.captionSize
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
    Accessible.name: text
    Accessible.role: Accessible.Button
    // Qt 6.4's controls leave the accessible Press action unhandled.
    Accessible.onPressAction: clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        color: Ui.Palette.primary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 5
        color: control.down ? "#e6e6e6" : SystemColors.controlFill
        border.width: 1
        border.color: SystemColors.controlBorder
    }
}
