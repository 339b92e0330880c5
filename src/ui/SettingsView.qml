import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// The settings screen: the profile (every keystroke stored at once), the privacy statement, the
// version and shortcut, the update check with its result, the download and quit buttons. The
// check's state starts afresh each time the screen is shown.
Item {
    id: root
    signal close()


    SettingsUpdateCheck {
        id: update
        updates: UpdateChecker
    }

    SettingsExport {
        id: exporter
        conversations: ChatViewModel.store
        journal: JournalStore
        scripture: ScriptureStore
        onFolderDialogNeeded: folderDialog.open()
    }
    // Used where the desktop has no file-chooser portal.
    FolderDialog {
        id: folderDialog
        title: "Export Conversations & Journal"
        acceptLabel: "Export"
        onAccepted: exporter.exportTo(selectedFolder)
        onRejected: exporter.cancel()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Metrics.barPadding
            Layout.rightMargin: Metrics.barPadding
            Layout.topMargin: Metrics.titleBarVerticalPadding
            Layout.bottomMargin: Metrics.titleBarVerticalPadding
            spacing: 8
            SymbolButton {
                objectName: "settingsBackButton"
                symbol: "chevron.left"
                symbolSize: Metrics.titleBarSymbolSize
                padding: 4
                focusPolicy: Qt.TabFocus
                help: "Back"
                onClicked: root.close()
            }
            ScreenTitleText {
                Layout.fillWidth: true
                text: "Settings"
            }
        }

        Divider { Layout.fillWidth: true }

        Flickable {
            id: scroller
            objectName: "settingsScroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: stack.implicitHeight + 28
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            // A control reached with Tab scrolls into view.
            function reveal(item) {
                for (let p = item; p; p = p.parent) {
                    if (p !== stack)
                        continue
                    const top = item.mapToItem(scroller.contentItem, 0, 0).y - 8
                    const bottom = top + item.height + 16
                    if (top < scroller.contentY)
                        scroller.contentY = Math.max(0, top)
                    else if (bottom > scroller.contentY + scroller.height)
                        scroller.contentY = Math.min(scroller.contentHeight - scroller.height, bottom - scroller.height)
                    return
                }
            }
            Connections {
                target: root.Window.window
                function onActiveFocusItemChanged() {
                    if (root.Window.activeFocusItem)
                        scroller.reveal(root.Window.activeFocusItem)
                }
            }

            ColumnLayout {
                id: stack
                x: 14
                y: 14
                width: scroller.width - 28
                spacing: 18

                SettingsSection {
                    title: "You"
                    Layout.fillWidth: true

                    TextField {
                        id: nameField
                        objectName: "settingsNameField"
                        Layout.fillWidth: true
                        font.pixelSize: Metrics.bodySize
                        placeholderText: UiStrings.namePrompt
                        Accessible.name: UiStrings.namePrompt
                        text: ProfileStore.name
                        onTextEdited: ProfileStore.name = text
                    }

                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: Math.min(aboutField.implicitHeight, aboutField.maxHeight) + 2
                        radius: 3
                        color: "white"
                        border.color: aboutField.activeFocus ? Qt.rgba(Ui.Palette.gold.r, Ui.Palette.gold.g, Ui.Palette.gold.b, 0.8)
                                                             : Qt.rgba(0, 0, 0, 0.22)
                        border.width: 1

                        Flickable {
                            id: aboutScroller
                            anchors.fill: parent
                            anchors.margins: 1
                            contentWidth: width
                            contentHeight: aboutField.implicitHeight
                            clip: true
                            boundsBehavior: Flickable.StopAtBounds
                            ScrollBar.vertical: ScrollBar {
                                policy: aboutScroller.contentHeight > aboutScroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
                            }
                            TextArea.flickable: TextArea {
                                id: aboutField
                                objectName: "settingsAboutField"
                                // One to three lines, then it scrolls within itself.
                                readonly property real maxHeight: 3 * aboutMetrics.lineSpacing + topPadding + bottomPadding
                                font.pixelSize: Metrics.bodySize
                                wrapMode: TextEdit.Wrap
                                textFormat: TextEdit.PlainText
                                leftPadding: 4
                                rightPadding: 4
                                topPadding: 5
                                bottomPadding: 5
                                placeholderText: "A little about you (optional)"
                                Accessible.name: placeholderText
                                // Tab moves on instead of typing a tab character.
                                Keys.onTabPressed: event => { aboutField.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason); event.accepted = true }
                                Keys.onBacktabPressed: event => { aboutField.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason); event.accepted = true }
                                background: null
                                text: ProfileStore.about
                                onTextChanged: if (text !== ProfileStore.about) ProfileStore.about = text
                                FontMetrics {
                                    id: aboutMetrics
                                    font: aboutField.font
                                }
                            }
                        }
                    }

                    Switch {
                        id: autoSpeakSwitch
                        objectName: "settingsAutoSpeak"
                        Layout.fillWidth: true
                        text: "Read replies aloud automatically"
                        font.pixelSize: Metrics.calloutSize
                        checked: ProfileStore.autoSpeak
                        onToggled: ProfileStore.autoSpeak = checked
                        padding: 0
                    }

                    Switch {
                        objectName: "settingsStartAtLogin"
                        Layout.fillWidth: true
                        text: "Start at login"
                        font.pixelSize: Metrics.calloutSize
                        checked: LoginItem.enabled
                        // A write that fails leaves the entry as it was: the switch shows the disk.
                        onToggled: {
                            LoginItem.enabled = checked
                            checked = Qt.binding(() => LoginItem.enabled)
                        }
                        padding: 0
                    }
                    Text {
                        objectName: "settingsStartAtLoginError"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: LoginItem.errorText
                        wrapMode: Text.Wrap
                        font.pixelSize: Metrics.captionSize
                        color: SystemColors.red
                    }

                    // Scales the text of every screen at once (Metrics).
                    Text {
                        Layout.fillWidth: true
                        text: "Text size"
                        font.pixelSize: Metrics.calloutSize
                        color: Ui.Palette.primary
                    }
                    ScreenSegmentedSwitch {
                        objectName: "settingsTextSize"
                        Layout.fillWidth: true
                        labels: TextSizeSetting.labels
                        currentIndex: TextSizeSetting.step
                        Accessible.name: "Text size"
                        onActivated: index => TextSizeSetting.step = index
                    }
                }

                SettingsSection {
                    title: "Privacy"
                    Layout.fillWidth: true
                    Text {
                        objectName: "settingsPrivacy"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        Layout.fillWidth: true
                        text: UiStrings.settingsPrivacyText
                        wrapMode: Text.Wrap
                        font.pixelSize: Metrics.captionSize
                        color: SystemColors.secondary
                    }
                    Button {
                        objectName: "settingsExportButton"
                        // "&" alone would mark a mnemonic and show as an underline.
                        text: "Export Conversations && Journal…"
                        Accessible.name: "Export Conversations & Journal…"
                        font.pixelSize: Metrics.bodySize
                        leftPadding: 10
                        rightPadding: 10
                        enabled: !exporter.choosing
                        onClicked: exporter.chooseFolder()
                    }
                    Text {
                        objectName: "settingsExportResult"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: exporter.resultText
                        wrapMode: Text.Wrap
                        font.pixelSize: Metrics.captionSize
                        color: exporter.failed ? SystemColors.red : SystemColors.secondary
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                SettingsSection {
                    title: "About"
                    Layout.fillWidth: true

                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            text: "Version"
                            font.pixelSize: Metrics.calloutSize
                            color: Ui.Palette.primary
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            objectName: "settingsVersion"
                            text: ScreenFormat.appVersionText()
                            font.pixelSize: Metrics.calloutSize
                            color: SystemColors.secondary
                            horizontalAlignment: Text.AlignRight
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            text: "Open shortcut"
                            font.pixelSize: Metrics.calloutSize
                            color: Ui.Palette.primary
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            objectName: "settingsShortcut"
                            text: ShortcutStatus.hotKeyUnavailable ? "Not available" : UiStrings.shortcutText
                            font.pixelSize: Metrics.calloutSize
                            color: SystemColors.secondary
                            horizontalAlignment: Text.AlignRight
                        }
                    }
                    // Why the hot key is missing and what to bind instead.
                    Text {
                        objectName: "settingsShortcutUnavailable"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: ShortcutStatus.unavailableText
                        wrapMode: Text.Wrap
                        font.pixelSize: Metrics.captionSize
                        color: SystemColors.secondary
                    }
                    // GNOME: adds the custom shortcut through GNOME's settings, only when pressed.
                    Button {
                        objectName: "settingsAddShortcutButton"
                        visible: ShortcutStatus.canAddDesktopShortcut
                        text: "Add Shortcut to GNOME Settings"
                        font.pixelSize: Metrics.bodySize
                        leftPadding: 10
                        rightPadding: 10
                        onClicked: ShortcutStatus.addDesktopShortcut()
                    }
                    Text {
                        objectName: "settingsAddShortcutResult"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: ShortcutStatus.desktopShortcutText
                        wrapMode: Text.Wrap
                        font.pixelSize: Metrics.captionSize
                        color: ShortcutStatus.desktopShortcutFailed ? SystemColors.red : SystemColors.secondary
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Button {
                            objectName: "settingsCheckButton"
                            text: update.buttonText
                            font.pixelSize: Metrics.bodySize
                            leftPadding: 10
                            rightPadding: 10
                            enabled: !update.checking
                            onClicked: update.check()
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            objectName: "settingsResult"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                            visible: text.length > 0
                            text: update.resultText
                            font.pixelSize: Metrics.captionSize
                            color: update.result === SettingsUpdateCheck.Available ? Ui.Palette.gold : SystemColors.secondary
                        }
                    }
                    Button {
                        id: downloadButton
                        objectName: "settingsDownloadButton"
                        visible: update.downloadAvailable
                        text: "Download Update"
                        font.pixelSize: Metrics.bodySize
                        leftPadding: 10
                        rightPadding: 10
                        onClicked: update.openDownload()
                        // The prominent style: filled with the accent colour.
                        contentItem: Text {
                            text: downloadButton.text
                            font: downloadButton.font
                            color: "white"
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            implicitHeight: 24
                            radius: 5
                            color: downloadButton.down ? Qt.darker(Ui.Palette.gold, 1.15) : Ui.Palette.gold
                        }
                    }
                    Switch {
                        objectName: "settingsCheckAutomatically"
                        Layout.fillWidth: true
                        text: "Check for updates automatically"
                        font.pixelSize: Metrics.calloutSize
                        checked: UpdateChecker.checksAutomatically
                        onToggled: UpdateChecker.checksAutomatically = checked
                        padding: 0
                    }
                    Button {
                        objectName: "settingsQuitButton"
                        text: "Quit OrisonaDesk"
                        font.pixelSize: Metrics.bodySize
                        leftPadding: 10
                        rightPadding: 10
                        onClicked: ScreenFormat.quitApplication()
                    }
                }
            }
        }
    }
}
