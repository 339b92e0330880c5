import QtQuick
import QtQuick.Layouts
import OrisonaDesk.Ui

// A settings section: its name in upper case as a small heading, then its items.
ColumnLayout {
    id: section
    property string title
    default property alias items: body.data

    spacing: 8
    Text {
        Layout.fillWidth: true
        text: section.title.toUpperCase()
        font.pixelSize: Metrics.caption2Size
        font.weight: Font.DemiBold
        color: SystemColors.tertiary
        Accessible.role: Accessible.Heading
        Accessible.name: section.title
    }
    ColumnLayout {
        id: body
        Layout.fillWidth: true
        spacing: 8
    }
}
