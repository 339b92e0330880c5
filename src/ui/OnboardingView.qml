import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// The first-run screen: the app's name and promise, the name the user wants to be called, and
// the button that completes first run.
Item {
    id: root

    // The keyboard goes into the name field: typing a name needs no click or Tab first.
    function focusName() {
        nameField.forceActiveFocus();
    }
    Component.onCompleted: focusName()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 18

        Item { Layout.fillHeight: true; Layout.minimumHeight: 4 }
        SymbolIcon {
            Layout.alignment: Qt.AlignHCenter
            name: "cross.fill"
            size: Metrics.onboardingSymbolSize
            Accessible.ignored: true
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "OrisonaDesk"
                color: Ui.Palette.primary
                font.family: Fonts.serif
                font.pixelSize: Metrics.onboardingTitleSize
                font.bold: true
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "100% Private, Offline AI Bible Companion."
                color: SystemColors.secondary
                font.pixelSize: Metrics.calloutSize
            }
        }
        TextField {
            id: nameField
            objectName: "nameField"
            Layout.fillWidth: true
            text: ProfileStore.name
            placeholderText: UiStrings.namePrompt
            Accessible.name: UiStrings.namePrompt
            placeholderTextColor: SystemColors.tertiary
            color: Ui.Palette.primary
            font.pixelSize: Metrics.bodySize
            leftPadding: 8
            rightPadding: 8
            topPadding: 5
            bottomPadding: 5
            selectByMouse: true
            background: Rectangle {
                radius: 6
                color: SystemColors.controlFill
                border.width: 1
                border.color: nameField.activeFocus ? Qt.rgba(Ui.Palette.gold.r, Ui.Palette.gold.g, Ui.Palette.gold.b, 0.8) : SystemColors.controlBorder
            }
            onTextEdited: ProfileStore.name = text
        }
        AbstractButton {
            id: begin
            objectName: "beginButton"
            Layout.alignment: Qt.AlignHCenter
            text: UiStrings.beginLabel
            hoverEnabled: true
            implicitWidth: contentItem.implicitWidth + 8
            implicitHeight: contentItem.implicitHeight + 4
            Accessible.name: text
            Accessible.role: Accessible.Button
            // Qt 6.4's controls leave the accessible Press action unhandled.
            Accessible.onPressAction: clicked()
            contentItem: Text {
                text: begin.text
                horizontalAlignment: Text.AlignHCenter
                color: begin.hovered ? Ui.Palette.primary : SystemColors.secondary
                font.pixelSize: Metrics.calloutSize
            }
            onClicked: OnboardingState.markOnboarded()
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: 4 }
        Text {
            objectName: "footer"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: UiStrings.onboardingFooter
            color: SystemColors.tertiary
            font.pixelSize: Metrics.caption2Size
        }
    }
}
