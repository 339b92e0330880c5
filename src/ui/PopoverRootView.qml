import QtQuick
import QtQuick.Layouts
import OrisonaDesk.Services
import OrisonaDesk.Ui

// The popover's one view: the first-run screen until first run is complete, else settings, the
// journal or the main chat column, with the history drawer sliding in over the column. Shows the
// engine's state; when the model loads is decided in C++ (the error banner's Retry only says that
// the user asked).
Rectangle {
    id: root
    implicitWidth: Metrics.popoverWidth
    implicitHeight: Metrics.popoverHeight
    color: SystemColors.material

    property bool showHistory: false
    property bool showSettings: false
    property bool showJournal: false
    // The Bible screen (a chapter or the search) over the chat column, which keeps its state.
    property bool showBible: false
    property Item focusBeforeBible: null

    readonly property int screen: ChatPresentation.screen(OnboardingState.hasOnboarded, showSettings, showJournal)
    readonly property bool shown: visible && Window.window !== null && Window.visibility !== Window.Hidden

    // For the tray menu: "chat", "journal" or "settings" (the first-run screen stays first).
    function showScreen(name) {
        showHistory = false;
        showBible = false;
        showSettings = name === "settings";
        showJournal = name === "journal";
    }

    // Opened with the keyboard (hot key, shortcut, menu): typing goes into the question field, or
    // into the name field while the first-run screen shows. With the Bible screen open over the
    // chat, its reader or search takes the keyboard instead: the question field is hidden under it.
    function focusQuestion() {
        if (screen === ChatPresentation.Chat && showBible)
            bibleView.focusContent();
        else if (screen === ChatPresentation.Chat)
            inputBar.field.forceActiveFocus();
        else if (screen === ChatPresentation.Onboarding && onboarding.item)
            (onboarding.item as OnboardingView).focusName();
    }

    onShownChanged: if (shown) UiStrings.refresh()

    BibleScreenModel {
        id: bibleModel
        objectName: "bibleModel"
        store: ScriptureStore
        language: UiStrings.language
    }
    // A verse card's passage in its chapter.
    function openVerse(verse) {
        if (!bibleModel.openReference(verse.reference, verse.translation))
            return
        openBible()
        bibleView.showReader()
    }
    // The Bible's search (header button, Control-F).
    function openBibleSearch() {
        openBible()
        bibleView.showSearch()
    }
    function openBible() {
        if (!showBible)
            focusBeforeBible = Window.activeFocusItem
        showHistory = false
        showBible = true
    }
    // Back to the chat as it was: its scroll position untouched, the keyboard where it was.
    function closeBible() {
        showBible = false
        if (focusBeforeBible && focusBeforeBible.visible)
            focusBeforeBible.forceActiveFocus()
        else if (screen === ChatPresentation.Chat)
            inputBar.field.forceActiveFocus()
        focusBeforeBible = null
    }
    Shortcut {
        // Control-F (Command-F on macOS).
        sequence: "Ctrl+F"
        enabled: root.screen === ChatPresentation.Chat
        onActivated: root.openBibleSearch()
    }

    // The chat's messages are shown in the interface's language (verse cards quote its Bible).
    Binding {
        target: ChatViewModel.messageModel
        property: "language"
        value: UiStrings.language
    }

    // Asks the window to close the popover (Escape with nothing else left to close).
    signal closeRequested()

    // Escape steps back one level: the history drawer, then settings or the journal, then the
    // popover itself. Keys nobody else took arrive here.
    focus: true
    Keys.onEscapePressed: {
        if (showHistory)
            showHistory = false
        else if (showBible && screen === ChatPresentation.Chat)
            closeBible()
        else if (showSettings && screen === ChatPresentation.Settings)
            showSettings = false
        else if (showJournal && screen === ChatPresentation.Journal)
            showJournal = false
        else
            closeRequested()
    }
    // Back in the chat column, the keyboard is back in the question field.
    onShowHistoryChanged: if (!showHistory && screen === ChatPresentation.Chat) inputBar.field.forceActiveFocus()
    onScreenChanged: if (screen === ChatPresentation.Chat) inputBar.field.forceActiveFocus()

    // The announcement of a finished reply for screen readers: a notification node ("Orisona
    // replied") holding the reply's words, shown afresh each time a reply ends. Qt's AT-SPI bridge
    // turns the showing into object:state-changed:showing; screen readers such as Orca speak a
    // notification that appears wherever the focus is (they pass over an alert's), and put the
    // text it holds on the braille display and in their notification history.
    Connections {
        target: ChatViewModel
        function onReplyFinished(text) { root.announceReply(text) }
    }
    function announceReply(text) {
        announcer.visible = false
        announcer.text = text
        announcer.visible = true
    }
    Item {
        id: announcer
        objectName: "replyAnnouncement"
        property string text
        width: 1
        height: 1
        visible: false
        Accessible.role: Accessible.Notification
        Accessible.name: "Orisona replied"
        Item {
            width: 1
            height: 1
            Accessible.role: Accessible.StaticText
            Accessible.name: announcer.text
        }
    }
    Loader {
        id: onboarding
        objectName: "onboardingScreen"
        anchors.fill: parent
        active: root.screen === ChatPresentation.Onboarding
        sourceComponent: OnboardingView {}
    }
    Loader {
        objectName: "settingsScreen"
        anchors.fill: parent
        active: root.screen === ChatPresentation.Settings
        // This file's ids are used inside the inline component, as QML allows; qmllint wants
        // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
        // qmllint disable unqualified
        sourceComponent: SettingsView {
            onClose: root.showSettings = false
        }
        // qmllint enable unqualified
    }
    Loader {
        objectName: "journalScreen"
        anchors.fill: parent
        active: root.screen === ChatPresentation.Journal
        // This file's ids are used inside the inline component, as QML allows; qmllint wants
        // `pragma ComponentBehavior: Bound` for that, which breaks Loaders and sections in Qt 6.4.
        // qmllint disable unqualified
        sourceComponent: JournalView {
            onClose: root.showJournal = false
        }
        // qmllint enable unqualified
    }

    Item {
        id: main
        objectName: "chatScreen"
        anchors.fill: parent
        visible: root.screen === ChatPresentation.Chat

        ColumnLayout {
            id: column
            anchors.fill: parent
            spacing: 0
            // Hidden, not unloaded, under the Bible screen: nothing of the chat changes.
            visible: !root.showBible

            UpdateBanner {
                objectName: "updateBanner"
                Layout.fillWidth: true
                visible: UpdateChecker.availableVersion !== ""
                version: UpdateChecker.availableVersion
                onUpdateRequested: Qt.openUrlExternally(UpdateChecker.downloadURL)
            }
            HeaderView {
                objectName: "header"
                Layout.fillWidth: true
                engineState: ChatViewModel.engineState
                onJournal: root.showJournal = true
                onHistory: root.showHistory = !root.showHistory
                onSettings: root.showSettings = true
                onBible: root.openBibleSearch()
            }
            Divider { Layout.fillWidth: true }
            ModelErrorBanner {
                objectName: "modelErrorBanner"
                Layout.fillWidth: true
                visible: ChatViewModel.engineState.isFailed
                onRetry: ChatViewModel.retryModelLoad()
            }
            Divider {
                Layout.fillWidth: true
                visible: ChatViewModel.engineState.isFailed
            }
            ChatView {
                id: chatView
                objectName: "chatView"
                Layout.fillWidth: true
                Layout.fillHeight: true
                messages: ChatViewModel.messageModel
                errorBanner: ChatViewModel.errorBanner
                isLoadingModel: ChatPresentation.isModelLoading(ChatViewModel.engineState)
                bottomAnchor: "bottom-anchor"
                onVerseActivated: verse => root.openVerse(verse)
            }
            Divider { Layout.fillWidth: true }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                QuickActionsView {
                    objectName: "quickActions"
                    Layout.fillWidth: true
                    isEnabled: ChatViewModel.canSend
                    onSelect: prompt => ChatViewModel.sendQuickPrompt(prompt)
                }
                InputBarView {
                    id: inputBar
                    objectName: "inputBar"
                    Layout.fillWidth: true
                    text: ChatViewModel.draft
                    canSubmit: ChatViewModel.canSendDraft
                    isGenerating: ChatViewModel.engineState.isGenerating
                    onTextEdited: text => ChatViewModel.draft = text
                    onSubmit: ChatViewModel.sendDraft()
                    onStop: ChatViewModel.stopGenerating()
                }
            }
        }

        BibleView {
            id: bibleView
            objectName: "bibleScreen"
            anchors.fill: parent
            visible: root.showBible
            bible: bibleModel
            onClose: root.closeBible()
        }

        // The history overlay: a dim layer over the whole column and the drawer at the right.
        Rectangle {
            id: dim
            objectName: "historyDim"
            anchors.fill: parent
            color: "black"
            opacity: root.showHistory ? 0.18 : 0
            visible: opacity > 0
            Behavior on opacity {
                NumberAnimation { duration: Metrics.drawerDuration; easing.type: Easing.OutQuad }
            }
            MouseArea {
                anchors.fill: parent
                enabled: root.showHistory
                onClicked: root.showHistory = false
            }
        }
        HistoryDrawerView {
            id: drawer
            objectName: "historyDrawer"
            width: implicitWidth > 0 ? implicitWidth : 262
            height: parent.height
            x: root.showHistory ? parent.width - width : parent.width
            visible: x < parent.width
            Behavior on x {
                NumberAnimation { duration: Metrics.drawerDuration; easing.type: Easing.OutQuad }
            }
            onClose: root.showHistory = false
        }
    }
}
