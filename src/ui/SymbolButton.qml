import QtQuick
import QtQuick.Controls
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// A borderless button showing one symbol, with a tooltip (`help`) and an accessible name.
AbstractButton {
    id: control
    required property string symbol
    property color symbolColor: SystemColors.secondary
    property real symbolSize: Metrics.buttonSymbolSize
    property string help: ""
    property string accessibleName: help

    padding: 3
    hoverEnabled: true
    focusPolicy: Qt.NoFocus
    implicitWidth: symbolSize + leftPadding + rightPadding
    implicitHeight: symbolSize + topPadding + bottomPadding
    opacity: enabled ? 1 : 0.45

    Accessible.name: accessibleName
    Accessible.role: Accessible.Button
    // Qt 6.4's controls leave the accessible Press action unhandled.
    Accessible.onPressAction: clicked()

    contentItem: SymbolIcon {
        name: control.symbol
        color: control.symbolColor
        size: control.symbolSize
    }
    background: Rectangle {
        radius: 5
        color: control.down ? SystemColors.pressed : (control.hovered ? SystemColors.hover : "transparent")
        // Keyboard focus (Tab) shows as a ring.
        border.width: control.visualFocus ? 2 : 0
        border.color: Ui.Palette.gold
    }

    ToolTip.visible: hovered && help !== ""
    ToolTip.text: help
    ToolTip.delay: 600
}
