import QtQuick
import QtQuick.Controls
import OrisonaDesk.Ui

// The context menu of a history or journal row: one destructive item, "Delete".
Menu {
    id: menu
    objectName: "deleteMenu"
    width: 140
    signal deleteRequested()

    MenuItem {
        id: deleteItem
        objectName: "deleteMenuItem"
        text: "Delete"
        onTriggered: menu.deleteRequested()
        contentItem: Text {
            text: deleteItem.text
            font.pixelSize: Metrics.bodySize
            color: deleteItem.highlighted ? "white" : SystemColors.red
            leftPadding: 4
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitWidth: 132
            implicitHeight: Math.round(24 * Metrics.textScale)
            radius: 4
            color: deleteItem.highlighted ? SystemColors.red : "transparent"
        }
    }
}
