import QtQuick
import OrisonaDesk.Services
import OrisonaDesk.Ui

// The empty chat once the model is ready: the greeting drawn as a reply, and the privacy note.
Column {
    id: root
    objectName: "emptyState"
    spacing: 12

    readonly property var greeting: ChatViewModel.messageModel.greeting

    MessageBubbleView {
        objectName: "greeting"
        width: root.width
        messageId: root.greeting.id
        role: root.greeting.role
        content: root.greeting.content
        isStreaming: root.greeting.isStreaming
        styledText: root.greeting.styledText
        verses: root.greeting.verses
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 5
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: "lock.fill"
            color: SystemColors.tertiary
            size: Metrics.caption2Size
        }
        Text {
            objectName: "privacyNote"
            anchors.verticalCenter: parent.verticalCenter
            text: UiStrings.privacyNote
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: SystemColors.tertiary
            font.pixelSize: Metrics.caption2Size
        }
    }
}
