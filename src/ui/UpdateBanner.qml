import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// Announces a newer version with a button that opens its installer.
Item {
    id: root
    required property string version
    // The banner's update button (named so as not to hide Item.update()).
    signal updateRequested()

    implicitHeight: row.implicitHeight + 2 * Metrics.updateBannerVerticalPadding

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Ui.Palette.goldLight }
            GradientStop { position: 1; color: Ui.Palette.gold }
        }
    }
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Metrics.barPadding
        anchors.rightMargin: Metrics.barPadding
        anchors.topMargin: Metrics.updateBannerVerticalPadding
        anchors.bottomMargin: Metrics.updateBannerVerticalPadding
        spacing: 6

        SymbolIcon {
            name: "arrow.down.circle.fill"
            color: SystemColors.updateText
            size: Metrics.captionSize + 3
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            objectName: "message"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: UiStrings.updateAvailableText(root.version, UiStrings.language)
            maximumLineCount: 1
            elide: Text.ElideRight
            color: SystemColors.updateText
            font.pixelSize: Metrics.captionSize
        }
        AbstractButton {
            id: updateButton
            objectName: "updateButton"
            Layout.alignment: Qt.AlignVCenter
            text: UiStrings.updateLabel
            hoverEnabled: true
            focusPolicy: Qt.NoFocus
            implicitWidth: contentItem.implicitWidth
            implicitHeight: contentItem.implicitHeight
            Accessible.name: text
            Accessible.role: Accessible.Button
            // Qt 6.4's controls leave the accessible Press action unhandled.
            Accessible.onPressAction: clicked()
            contentItem: Text {
                text: updateButton.text
                color: SystemColors.updateText
                opacity: updateButton.down ? 0.6 : 1
                font.pixelSize: Metrics.captionSize
                font.weight: Font.DemiBold
            }
            onClicked: root.updateRequested()
        }
    }
}
