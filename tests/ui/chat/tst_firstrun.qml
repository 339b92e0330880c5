import QtQuick
import QtTest
import OrisonaDesk.Services
import OrisonaDesk.Testing
import OrisonaDesk.Ui

// A first launch: only the first-run screen shows, the model starts loading meanwhile, the name
// is stored as typed, and the button leads to the chat.
TestCase {
    id: testCase
    name: "FirstRun"
    when: windowShown
    visible: true
    width: 380
    height: 550

    Component {
        id: rootComponent
        PopoverRootView { width: 380; height: 550 }
    }

    function test_firstRunLeadsToTheChat() {
        Fixture.setLoadOutcome("ready")
        verify(!OnboardingState.hasOnboarded)
        const root = createTemporaryObject(rootComponent, testCase)
        verify(root)

        compare(findChild(root, "onboardingScreen").active, true)
        compare(findChild(root, "chatScreen").visible, false)
        // The popover's first showing asks for the model; the header follows the outcome.
        Fixture.popoverShown()
        tryVerify(() => Fixture.loads() === 1)
        tryVerify(() => ChatViewModel.engineState.isReady)

        const field = findChild(root, "nameField")
        verify(field)
        compare(field.placeholderText, "What should I call you?")
        UiStrings.language = "turkish"
        compare(field.placeholderText, "Sana nasıl hitap edeyim?")
        UiStrings.language = "english"
        // English in every language; the machine is named as its users call it.
        compare(findChild(root, "footer").text, Qt.platform.os === "osx"
                ? "Runs entirely on your Mac. No account, no tracking."
                : "Runs entirely on your computer. No account, no tracking.")
        // The keyboard is in the name field from the start: typing needs no click or Tab.
        tryVerify(() => field.activeFocus)
        for (const c of "Ruth")
            keyClick(c)
        compare(ProfileStore.name, "Ruth")
        // Opened again with the keyboard (hot key, menu) after the focus went elsewhere.
        root.forceActiveFocus()
        verify(!field.activeFocus)
        root.focusQuestion()
        verify(field.activeFocus)
        keyClick(Qt.Key_Return) // does nothing
        verify(!OnboardingState.hasOnboarded)
        compare(findChild(root, "onboardingScreen").active, true)

        mouseClick(findChild(root, "beginButton"))
        verify(OnboardingState.hasOnboarded)
        compare(findChild(root, "onboardingScreen").active, false)
        compare(findChild(root, "chatScreen").visible, true)
        // The question field has the focus once the chat appears.
        tryVerify(() => findChild(root, "field").activeFocus)
        compare(ProfileStore.name, "Ruth")
        compare(Fixture.loads(), 1)
    }
}
