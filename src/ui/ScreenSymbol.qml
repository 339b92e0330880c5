import QtQuick
import OrisonaDesk.Ui

// One symbol of the Material Icons font, named by its ligature ("chevron_left", "schedule", …).
Text {
    property string name
    property real size: ScreenStyle.body
    text: name
    font.family: ScreenStyle.iconFamily
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
