import QtQuick
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// The empty chat while the model is being prepared: a spinner, the loading title, the
// download's progress when the engine reports it, and the privacy note.
Column {
    id: root
    objectName: "loadingNotice"
    spacing: 14

    ModelLoadProgress {
        id: progress
        source: ChatViewModel.engine
    }

    StreamingIndicator {
        anchors.horizontalCenter: parent.horizontalCenter
        diameter: 24
        scale: 1.3
    }
    Text {
        objectName: "loadingTitle"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        width: root.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: UiStrings.loadingTitle
        color: SystemColors.secondary
        font.family: Fonts.serif
        font.pixelSize: Metrics.loadingTitleSize
    }
    Column {
        objectName: "progress"
        visible: progress.hasProgress
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6
        Rectangle {
            width: 180
            height: 4
            radius: 2
            color: SystemColors.separator
            Rectangle {
                width: parent.width * progress.fraction
                height: parent.height
                radius: 2
                color: Ui.Palette.gold
            }
        }
        Text {
            objectName: "progressText"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            anchors.horizontalCenter: parent.horizontalCenter
            text: progress.text
            color: SystemColors.secondary
            font.pixelSize: Metrics.captionSize
        }
    }
    Text {
        objectName: "privacyNote"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        width: root.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: UiStrings.privacyNote
        color: SystemColors.tertiary
        font.pixelSize: Metrics.caption2Size
    }
}
