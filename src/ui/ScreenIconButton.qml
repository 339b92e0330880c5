import QtQuick
import QtQuick.Controls
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// A borderless button showing one symbol, with an optional help text shown on hover.
AbstractButton {
    id: control
    property string symbol
    property real symbolSize: ScreenStyle.barSymbolSize
    property color symbolColor: Qt.rgba(Ui.Palette.primary.r, Ui.Palette.primary.g, Ui.Palette.primary.b, 0.75)
    property string helpText

    implicitWidth: symbolSize + 8
    implicitHeight: symbolSize + 8
    focusPolicy: Qt.TabFocus
    hoverEnabled: true
    Accessible.name: helpText
    // Qt 6.4's controls leave the accessible Press action unhandled.
    Accessible.onPressAction: clicked()
    ToolTip.visible: helpText.length > 0 && hovered
    ToolTip.text: helpText
    ToolTip.delay: 700

    contentItem: ScreenSymbol {
        name: control.symbol
        size: control.symbolSize
        color: control.symbolColor
        opacity: control.enabled ? 1 : 0.8
    }
    background: Rectangle {
        radius: 5
        color: control.pressed ? ScreenStyle.pressedFill
             : (control.hovered && control.enabled ? ScreenStyle.hoverFill : "transparent")
        border.width: control.visualFocus ? 2 : 0
        border.color: Ui.Palette.gold
    }
}
