import QtQuick
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// One message of the chat: the user's on the right in navy, replies on the left with styled
// text, the verses they cite as cards, and copy and read-aloud controls once finished.
Item {
    id: root
    required property var messageId
    required property var role
    required property string content
    required property bool isStreaming
    // As the message model decorates the message: a reply's words as styled rich text, and the
    // verses it cites once finished.
    required property string styledText
    required property var verses

    readonly property bool isUser: ChatPresentation.isUser(role)
    readonly property bool showsControls: ChatPresentation.showsControls(role, isStreaming, content)
    readonly property bool showsIndicator: ChatPresentation.showsStreamingIndicator(isStreaming, content)
    readonly property bool isBeingRead: ChatPresentation.isBeingRead(SpeechService.speakingMessageID, messageId)
    readonly property string displayedText: isUser ? content : styledText
    // A verse card was activated: `verse` is its {reference, text, translation, caption}.
    signal verseActivated(var verse)

    implicitHeight: column.implicitHeight

    // Read as one node: who speaks, then the words (the text inside is not read twice).
    Accessible.role: Accessible.StaticText
    Accessible.name: ChatPresentation.accessibleMessage(role, isStreaming, content)

    // The application's default font, for the user's own words.
    FontMetrics { id: systemFont }

    Column {
        id: column
        width: root.width
        spacing: 6

        Item {
            width: column.width
            height: bubble.height

            Rectangle {
                id: bubble
                objectName: "bubble"
                readonly property real maxTextWidth: column.width - Metrics.bubbleFreeSide - 2 * Metrics.bubbleHorizontalPadding
                readonly property real minWidth: root.showsIndicator ? 44 : 0
                x: root.isUser ? parent.width - width : 0
                width: Math.max(minWidth, Math.min(maxTextWidth, measure.implicitWidth + 1) + 2 * Metrics.bubbleHorizontalPadding)
                height: body.height + 2 * Metrics.bubbleVerticalPadding
                radius: Metrics.bubbleRadius
                color: root.isUser ? Ui.Palette.navy : Ui.Palette.goldFaint
                border.width: root.isUser ? 0 : 1
                border.color: Ui.Palette.goldSoft

                // Measures the unwrapped width so short messages get a snug bubble.
                Text {
                    id: measure
                    visible: false
                    text: body.text
                    textFormat: root.isUser ? Text.PlainText : Text.RichText
                    font: body.font
                }
                TextEdit {
                    id: body
                    objectName: "text"
                    x: Metrics.bubbleHorizontalPadding
                    y: Metrics.bubbleVerticalPadding
                    width: bubble.width - 2 * Metrics.bubbleHorizontalPadding
                    text: root.displayedText
                    textFormat: root.isUser ? TextEdit.PlainText : TextEdit.RichText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    Accessible.ignored: true
                    color: root.isUser ? Ui.Palette.cream : Ui.Palette.primary
                    selectionColor: root.isUser ? Ui.Palette.gold : Ui.Palette.goldSoft
                    selectedTextColor: root.isUser ? Ui.Palette.navy : Ui.Palette.primary
                    font.family: root.isUser ? systemFont.font.family : Fonts.serif
                    font.pixelSize: root.isUser ? Metrics.calloutSize : Metrics.replySize
                }
                StreamingIndicator {
                    objectName: "streamingIndicator"
                    visible: root.showsIndicator
                    running: visible
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.margins: 8
                }
            }
        }

        Repeater {
            model: root.verses
            // This file's ids are used inside the inline component, as QML allows; qmllint wants
            // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
            // qmllint disable unqualified
            delegate: VerifiedVerseCard {
                objectName: "verseCard"
                required property var modelData
                verse: modelData
                width: column.width - Metrics.bubbleFreeSide
                onActivated: root.verseActivated(modelData)
            }
            // qmllint enable unqualified
        }

        Row {
            objectName: "controls"
            visible: root.showsControls
            leftPadding: 4
            spacing: 14
            SymbolButton {
                objectName: "copyButton"
                symbol: "doc.on.doc"
                symbolSize: Metrics.captionSize + 2
                help: "Copy"
                onClicked: ScreenFormat.copyText(root.content)
            }
            SymbolButton {
                objectName: "readAloudButton"
                symbol: root.isBeingRead ? "stop.circle" : "speaker.wave.2"
                symbolSize: Metrics.captionSize + 3
                help: "Read aloud"
                onClicked: ChatViewModel.toggleSpeech(root.content, root.messageId)
            }
        }
    }
}
