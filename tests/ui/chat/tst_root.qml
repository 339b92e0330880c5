import QtQuick
import QtTest
import OrisonaDesk.Services
import OrisonaDesk.Testing
import OrisonaDesk.Ui

// The main column: the header's status per engine state and language, the banners and their
// order, the screens the header opens, the history drawer, and the quick prompts' enablement.
TestCase {
    id: testCase
    name: "Root"
    when: windowShown
    visible: true
    width: 380
    height: 550

    Component {
        id: rootComponent
        PopoverRootView { width: 380; height: 550 }
    }

    property var root: null

    function initTestCase() {
        Fixture.markOnboarded()
    }

    function init() {
        UiStrings.language = "english"
        Fixture.setLoadOutcome("")
        Fixture.stage("ready")
        root = createTemporaryObject(rootComponent, testCase)
        verify(root)
        compare(findChild(root, "chatScreen").visible, true)
    }

    function test_headerStatus_data() {
        return [
            { tag: "idle, english", state: "idle", language: "english", text: "Loading model…", green: false },
            { tag: "loading, english", state: "loading", language: "english", text: "Loading model…", green: false },
            { tag: "ready, english", state: "ready", language: "english", text: "Offline Mode", green: true },
            { tag: "generating, english", state: "generating", language: "english", text: "Offline Mode", green: true },
            { tag: "failed, english", state: "failed", language: "english", text: "Model unavailable", green: false },
            { tag: "loading, turkish", state: "loading", language: "turkish", text: "Model yükleniyor…", green: false },
            { tag: "ready, german", state: "ready", language: "german", text: "Offline-Modus", green: true },
            { tag: "failed, french", state: "failed", language: "french", text: "Modèle indisponible", green: false },
        ]
    }

    function test_headerStatus(data) {
        UiStrings.language = data.language
        Fixture.stage(data.state)
        compare(findChild(root, "statusText").text, data.text)
        const dot = findChild(root, "statusDot")
        compare(Qt.colorEqual(dot.color, Qt.rgba(0.18, 0.72, 0.42, 1)), data.green)
        compare(Qt.colorEqual(dot.color, "#8e8e93"), !data.green)
        compare(findChild(root, "modelErrorBanner").visible, data.state === "failed")
    }

    function test_retryLoadsAgainAndTheBannerGoes() {
        Fixture.stage("failed")
        const banner = findChild(root, "modelErrorBanner")
        verify(banner.visible)
        compare(findChild(banner, "message").text, "Couldn't load the model — check your connection.")
        const loads = Fixture.loads()
        Fixture.setLoadOutcome("ready")
        mouseClick(findChild(banner, "retryButton"))
        tryVerify(() => Fixture.loads() === loads + 1)
        tryCompare(banner, "visible", false)
        compare(findChild(root, "statusText").text, "Offline Mode")
    }

    // Update banner, header, divider, error banner, divider, list, divider, bottom area.
    function test_bothBannersInOrder() {
        Fixture.stage("failed")
        Fixture.checkUpdates()
        const update = findChild(root, "updateBanner")
        tryCompare(update, "visible", true, 5000)
        compare(findChild(update, "message").text, "Version 9.9.0 is available")
        UiStrings.language = "turkish"
        compare(findChild(update, "updateButton").text, "Güncelle")
        compare(findChild(update, "message").text, "9.9.0 sürümü mevcut")
        waitForRendering(root)
        const order = ["updateBanner", "header", "modelErrorBanner", "chatView", "quickActions", "inputBar"]
        let previousBottom = -1
        for (const name of order) {
            const item = findChild(root, name)
            verify(item.visible, name)
            const top = item.mapToItem(root, 0, 0).y
            verify(top >= previousBottom, name + " starts below the one before it")
            previousBottom = top + item.height
        }
        compare(previousBottom, root.height)
    }

    function test_headerOpensTheJournalAndSettings() {
        const buttons = [["journalButton", "Gratitude & Prayers", "Journal"],
                         ["historyButton", "History", "Conversation history"],
                         ["settingsButton", "Settings", "Settings"]]
        UiStrings.language = "turkish" // English only
        for (const [name, help, label] of buttons) {
            compare(findChild(root, name).help, help)
            compare(findChild(root, name).accessibleName, label)
        }
        UiStrings.language = "english"
        mouseClick(findChild(root, "journalButton"))
        compare(findChild(root, "journalScreen").active, true)
        compare(findChild(root, "chatScreen").visible, false)
        findChild(root, "journalScreen").item.close()
        compare(findChild(root, "journalScreen").active, false)
        compare(findChild(root, "chatScreen").visible, true)

        mouseClick(findChild(root, "settingsButton"))
        compare(findChild(root, "settingsScreen").active, true)
        compare(findChild(root, "chatScreen").visible, false)
        findChild(root, "settingsScreen").item.close()
        compare(findChild(root, "chatScreen").visible, true)
    }

    function test_historyDrawerSlidesInAndTheDimLayerCloses() {
        const drawer = findChild(root, "historyDrawer")
        const dim = findChild(root, "historyDim")
        compare(root.showHistory, false)
        compare(drawer.x, root.width)
        mouseClick(findChild(root, "historyButton"))
        compare(root.showHistory, true)
        tryCompare(drawer, "x", root.width - drawer.width)
        tryCompare(dim, "opacity", 0.18)
        // A tap on the dim layer (here over the header, left of the drawer) closes it.
        mouseClick(root, 20, 20)
        compare(root.showHistory, false)
        tryCompare(drawer, "x", root.width)
        tryCompare(dim, "visible", false)
        // The drawer's own close action.
        mouseClick(findChild(root, "historyButton"))
        compare(root.showHistory, true)
        drawer.close()
        compare(root.showHistory, false)
    }

    function test_quickPromptsFollowCanSend() {
        const chips = findChild(root, "quickActions")
        Fixture.stage("loading")
        compare(chips.opacity, 0.5)
        mouseClick(findChild(chips, "chip0"))
        compare(Fixture.messages().length, 0)

        Fixture.stage("ready")
        compare(chips.opacity, 1)
        Fixture.reply = "Be still, and know that I am God (Psalm 46:10 KJV)."
        Fixture.holdOpen = true
        mouseClick(findChild(chips, "chip2"))
        compare(Fixture.messages()[0],
                "user:Give me an uplifting morning verse and a one-line reflection to start my day.")
        tryVerify(() => ChatViewModel.engineState.isGenerating)
        compare(chips.opacity, 0.5)
        // The stop button replaced the send button while the reply streams.
        verify(findChild(root, "stopButton"))
        mouseClick(findChild(chips, "chip0"))
        compare(Fixture.messages().length, 2)
        mouseClick(findChild(root, "stopButton"))
        tryVerify(() => !Fixture.messages()[1].endsWith("…"))
        Fixture.holdOpen = false
        Fixture.newConversation()
    }

    SignalSpy {
        id: closeRequestSpy
        signalName: "closeRequested"
    }

    function focusName() {
        const item = testCase.Window.activeFocusItem
        return item ? item.objectName : "(none)"
    }

    // Tab runs through the header's buttons, the quick prompts, the field and send, and round;
    // Escape closes the drawer, then a screen, then asks for the popover to close.
    function test_keyboardOnly() {
        closeRequestSpy.target = root
        closeRequestSpy.clear()
        const field = findChild(root, "field")
        field.forceActiveFocus()
        keyClick("a")
        const order = []
        for (let i = 0; i < 10; ++i) {
            keyClick(Qt.Key_Tab)
            order.push(focusName())
        }
        compare(order, ["sendButton", "bibleButton", "journalButton", "historyButton", "settingsButton",
                        "chip0", "chip1", "chip2", "chip3", "field"])
        keyClick(Qt.Key_Backtab, Qt.ShiftModifier)
        compare(focusName(), "chip3")

        // The history button with Space opens the drawer in its search field; Escape closes it.
        while (focusName() !== "historyButton")
            keyClick(Qt.Key_Backtab, Qt.ShiftModifier)
        keyClick(Qt.Key_Space)
        compare(root.showHistory, true)
        tryVerify(() => focusName() === "historySearchField")
        keyClick(Qt.Key_Escape)
        compare(root.showHistory, false)
        compare(focusName(), "field")
        compare(closeRequestSpy.count, 0)

        // The Bible's search, opened from the keyboard in its field; Escape goes back to the chat.
        while (focusName() !== "bibleButton")
            keyClick(Qt.Key_Backtab, Qt.ShiftModifier)
        keyClick(Qt.Key_Space)
        compare(root.showBible, true)
        tryVerify(() => focusName() === "bibleSearchField")
        keyClick(Qt.Key_Escape)
        compare(root.showBible, false)
        compare(focusName(), "bibleButton")
        compare(closeRequestSpy.count, 0)

        // Settings, opened from the keyboard, and left with Escape.
        findChild(root, "settingsButton").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        compare(findChild(root, "settingsScreen").active, true)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Escape)
        compare(findChild(root, "chatScreen").visible, true)
        compare(closeRequestSpy.count, 0)
        // Nothing left open: Escape asks for the popover to close.
        field.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        compare(closeRequestSpy.count, 1)
        field.text = ""
        ChatViewModel.draft = ""
    }
}
