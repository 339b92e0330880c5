import QtQuick
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// One verse found in a reply and checked against the Bible text: its reference and
// translation, then the passage.
Rectangle {
    id: root
    // {reference, text, translation, caption}
    required property var verse

    radius: Metrics.bubbleRadius
    color: Qt.rgba(Ui.Palette.gold.r, Ui.Palette.gold.g, Ui.Palette.gold.b, 0.08)
    border.width: 1
    border.color: Qt.rgba(Ui.Palette.gold.r, Ui.Palette.gold.g, Ui.Palette.gold.b, 0.28)
    implicitHeight: column.implicitHeight + 2 * Metrics.cardVerticalPadding
    Accessible.role: Accessible.StaticText
    Accessible.name: ChatPresentation.accessibleVerse(verse.caption, verse.text)

    Column {
        id: column
        x: Metrics.cardHorizontalPadding
        y: Metrics.cardVerticalPadding
        width: root.width - 2 * Metrics.cardHorizontalPadding
        spacing: 4

        Row {
            spacing: 5
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "checkmark.seal.fill"
                color: Ui.Palette.gold
                size: Metrics.caption2Size + 1
            }
            Text {
                objectName: "caption"
                anchors.verticalCenter: parent.verticalCenter
                text: root.verse.caption
                color: SystemColors.secondary
                font.pixelSize: Metrics.caption2Size
                font.weight: Font.DemiBold
            }
        }
        TextEdit {
            objectName: "verseText"
            width: column.width
            text: root.verse.text
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            Accessible.ignored: true
            wrapMode: TextEdit.Wrap
            color: Ui.Palette.primary
            selectionColor: Ui.Palette.goldSoft
            selectedTextColor: Ui.Palette.primary
            font.family: Fonts.serif
            font.pixelSize: Metrics.replySize
            font.italic: true
        }
    }
}
