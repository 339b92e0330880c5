import QtQuick
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// One verse found in a reply and checked against the Bible text: its reference and
// translation, then the passage. Activating it (click, Return or Space when focused, the
// accessible Press) asks for the passage in its chapter.
Rectangle {
    id: root
    // {reference, text, translation, caption}
    required property var verse
    signal activated()

    activeFocusOnTab: true
    Keys.onReturnPressed: root.activated()
    Keys.onEnterPressed: root.activated()
    Keys.onSpacePressed: root.activated()

    radius: Metrics.bubbleRadius
    color: Qt.rgba(Ui.Palette.gold.r, Ui.Palette.gold.g, Ui.Palette.gold.b, 0.08)
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? Ui.Palette.gold : Qt.rgba(Ui.Palette.gold.r, Ui.Palette.gold.g, Ui.Palette.gold.b, 0.28)
    implicitHeight: column.implicitHeight + 2 * Metrics.cardVerticalPadding
    Accessible.role: Accessible.Button
    Accessible.name: ChatPresentation.accessibleVerse(verse.caption, verse.text)
    Accessible.onPressAction: root.activated()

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

    // Over the text too: the whole card opens the passage.
    MouseArea {
        objectName: "verseCardArea"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.activated()
    }
}
