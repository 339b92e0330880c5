import QtQuick
import QtQuick.Layouts
import OrisonaDesk.Ui

// A one-pixel horizontal separator line.
Rectangle {
    implicitHeight: 1
    Layout.fillWidth: true
    color: ScreenStyle.separator
}
