import QtQuick
import QtQuick.Controls
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// A two-or-more segment switch: one segment selected at a time, chosen by a click.
Rectangle {
    id: root
    property list<string> labels
    property int currentIndex: 0
    signal activated(int index)

    implicitHeight: Math.round(24 * Metrics.textScale)
    radius: 6
    color: Qt.rgba(0, 0, 0, 0.07)

    Row {
        anchors.fill: parent
        anchors.margins: 2
        Repeater {
            model: root.labels
            // This file's ids are used inside the inline component, as QML allows; qmllint wants
            // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
            // qmllint disable unqualified
            delegate: AbstractButton {
                id: segment
                required property int index
                required property string modelData
                objectName: "segment" + index
                width: (root.width - 4) / root.labels.length
                height: root.height - 4
                checked: root.currentIndex === index
                text: modelData
                Accessible.name: modelData
                // Qt 6.4's controls leave the accessible Press action unhandled.
                Accessible.onPressAction: clicked()
                contentItem: Text {
                    text: segment.text
                    font.pixelSize: Metrics.calloutSize
                    font.weight: segment.checked ? Font.Medium : Font.Normal
                    color: Ui.Palette.primary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                background: Rectangle {
                    radius: 5
                    color: segment.checked ? "white" : "transparent"
                    border.color: segment.visualFocus ? Ui.Palette.gold : (segment.checked ? Qt.rgba(0, 0, 0, 0.10) : "transparent")
                    border.width: segment.visualFocus ? 2 : 1
                }
                onClicked: {
                    root.currentIndex = index
                    root.activated(index)
                }
            }
            // qmllint enable unqualified
        }
    }
}
