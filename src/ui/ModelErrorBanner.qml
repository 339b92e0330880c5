import QtQuick
import QtQuick.Layouts
import OrisonaDesk.Ui

// Shown while the model failed to load: a fixed message and a retry button.
Rectangle {
    id: root
    signal retry()

    color: Qt.rgba(SystemColors.orange.r, SystemColors.orange.g, SystemColors.orange.b, 0.08)
    implicitHeight: row.implicitHeight + 2 * Metrics.errorBannerVerticalPadding

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Metrics.barPadding
        anchors.rightMargin: Metrics.barPadding
        anchors.topMargin: Metrics.errorBannerVerticalPadding
        anchors.bottomMargin: Metrics.errorBannerVerticalPadding
        spacing: 8

        SymbolIcon {
            name: "wifi.exclamationmark"
            color: SystemColors.orange
            size: Metrics.bannerSymbolSize
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            objectName: "message"
            // Announced when it appears.
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: UiStrings.modelErrorMessage
            wrapMode: Text.Wrap
            color: SystemColors.secondary
            font.pixelSize: Metrics.captionSize
        }
        Item { implicitWidth: 6 }
        BorderedButton {
            objectName: "retryButton"
            Layout.alignment: Qt.AlignVCenter
            text: UiStrings.retryLabel
            onClicked: root.retry()
        }
    }
}
