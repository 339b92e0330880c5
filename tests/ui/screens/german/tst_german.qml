import QtQuick
import QtTest
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.TestFixture

// Runs with a German system language: the journal's and the name prompt's texts follow it; the
// texts the screens keep in English stay English.
Item {
    id: root
    width: 380
    height: 550

    TestCase {
        id: testCase
        // TestCase itself is invisible: views are created in the visible root.
        name: "German"
        when: windowShown

        Component {
            id: journalComponent
            JournalView { width: 380; height: 550 }
        }
        Component {
            id: settingsComponent
            SettingsView { width: 380; height: 550 }
        }
        Component {
            id: drawerComponent
            HistoryDrawerView { height: 550 }
        }

        function test_journalTexts() {
            Fixture.clearStores()
            const view = createTemporaryObject(journalComponent, root)
            compare(findChild(view, "journalTitle").text, "Tagebuch")
            compare(findChild(view, "segment0").text, "Dankbarkeit")
            compare(findChild(view, "segment1").text, "Gebete")
            compare(findChild(view, "journalEmptyText").text, "Hier ist noch nichts.")
            compare(findChild(view, "journalField").placeholderText, "Wofür bist du heute dankbar?")
            mouseClick(findChild(view, "segment1"))
            compare(findChild(view, "journalField").placeholderText, "Wofür möchtest du beten?")
            Fixture.addJournalEntry(1, "Frieden", new Date(), true)
            tryVerify(() => findChild(view, "journalAnsweredNote") !== null)
            compare(findChild(view, "journalAnsweredNote").text, "· Erhört")
        }

        function test_settingsTexts() {
            ProfileStore.name = ""
            const view = createTemporaryObject(settingsComponent, root)
            compare(findChild(view, "settingsNameField").placeholderText, "Wie soll ich dich nennen?")
            compare(findChild(view, "settingsCheckButton").text, "Check for Updates")
        }

        // "Today" stays English; older days use German names.
        function test_historyLabels() {
            Fixture.clearStores()
            const now = new Date()
            const old = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 12, 12)
            Fixture.addConversation("Heute", now)
            Fixture.addConversation("Alt", old)
            const drawer = createTemporaryObject(drawerComponent, root)
            waitForRendering(drawer)
            compare(ScreenFormat.dayLabel(now), "Today")
            const months = ["Jan.", "Feb.", "März", "Apr.", "Mai", "Juni", "Juli", "Aug.", "Sept.", "Okt.", "Nov.", "Dez."]
            compare(ScreenFormat.dayLabel(old), old.getDate() + ". " + months[old.getMonth()])
        }
    }
}
