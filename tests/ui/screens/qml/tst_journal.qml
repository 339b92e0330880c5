import QtQuick
import QtTest
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui
import OrisonaDesk.TestFixture

Item {
    id: root
    width: 380
    height: 550

    TestCase {
        id: testCase
        // TestCase itself is invisible: views are created in the visible root.
        name: "Journal"
        when: windowShown

        Component {
            id: journalComponent
            JournalView {
                width: 380
                height: 550
            }
        }

        function init() {
            Fixture.clearStores()
        }

        function makeJournal() {
            const view = createTemporaryObject(journalComponent, root)
            verify(view)
            waitForRendering(view)
            return view
        }

        function rows(view) {
            const list = findChild(view, "journalList")
            const out = []
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const item = list.contentItem.children[i]
                if (item.dateText !== undefined && item.visible)
                    out.push(item)
            }
            out.sort((a, b) => a.y - b.y)
            return out
        }

        function type(view, text) {
            const field = findChild(view, "journalField")
            field.forceActiveFocus()
            field.insert(field.length, text)
            return field
        }

        function showPrayers(view) {
            mouseClick(findChild(view, "segment1"))
        }

        function test_emptyStates() {
            const view = makeJournal()
            compare(findChild(view, "journalTitle").text, "Journal")
            verify(findChild(view, "journalEmpty").visible)
            compare(findChild(view, "journalEmptyText").text, "Nothing here yet.")
            compare(findChild(view, "journalEmptySymbol").glyph, "favorite_border")
            compare(findChild(view, "journalField").placeholderText, "What are you grateful for today?")
            showPrayers(view)
            verify(findChild(view, "journalEmpty").visible)
            compare(findChild(view, "journalEmptyText").text, "Nothing here yet.")
            compare(findChild(view, "journalEmptySymbol").glyph, "volunteer_activism")
            compare(findChild(view, "journalField").placeholderText, "What would you like to pray for?")
        }

        function test_addRules_data() {
            return [
                { tag: "spaces", draft: "   ", enabled: false, stored: [] },
                { tag: "tab", draft: "\t", enabled: false, stored: [] },
                { tag: "newline only", draft: "\n", enabled: true, stored: [] },
                { tag: "text", draft: "  Rain for the garden \n", enabled: true, stored: ["Rain for the garden"] },
            ]
        }

        // The button follows the draft; pressing it (or Return, which works even while the button is
        // off) hands the draft to the store and always empties the field.
        function test_addRules(data) {
            for (const viaReturn of [false, true]) {
                Fixture.clearStores()
                const view = makeJournal()
                const field = type(view, data.draft)
                const button = findChild(view, "journalAddButton")
                compare(button.enabled, data.enabled)
                if (viaReturn) {
                    field.forceActiveFocus()
                    keyClick(Qt.Key_Return)
                } else if (data.enabled) {
                    mouseClick(button)
                } else {
                    mouseClick(button)
                    compare(field.text, data.draft, "a disabled button does nothing")
                    continue
                }
                compare(field.text, "")
                compare(Fixture.journalTexts(), data.stored)
                compare(button.enabled, false)
            }
        }

        // Shift+Return breaks the line instead of adding.
        function test_shiftReturnBreaksTheLine() {
            const view = makeJournal()
            const field = type(view, "first")
            keyClick(Qt.Key_Return, Qt.ShiftModifier)
            keyClick("x")
            compare(field.text, "first\nx")
            compare(Fixture.journalTexts().length, 0)
            keyClick(Qt.Key_Return)
            compare(Fixture.journalTexts(), ["first\nx"])
            compare(field.text, "")
        }

        function test_newEntryOnTopOfItsKind() {
            const view = makeJournal()
            type(view, "First")
            keyClick(Qt.Key_Return)
            type(view, "Second")
            keyClick(Qt.Key_Return)
            tryVerify(() => rows(view).length === 2)
            compare(rows(view).map(r => r.text), ["Second", "First"])
            verify(!rows(view)[0].isPrayer)
            verify(findChild(rows(view)[0], "journalLeaf").visible)
            verify(!findChild(rows(view)[0], "journalToggle").visible)
            showPrayers(view)
            verify(findChild(view, "journalEmpty").visible)
        }

        // Switching the kind keeps the draft; it is added under the kind selected when Add runs.
        function test_switchKeepsTheDraft() {
            const view = makeJournal()
            const field = type(view, "Strength for Monday")
            showPrayers(view)
            compare(field.text, "Strength for Monday")
            mouseClick(findChild(view, "journalAddButton"))
            tryVerify(() => rows(view).length === 1)
            compare(rows(view).map(r => r.text), ["Strength for Monday"])
            verify(rows(view)[0].isPrayer)
        }

        function test_toggleAnswered() {
            const view = makeJournal()
            showPrayers(view)
            type(view, "Healing for Dad")
            keyClick(Qt.Key_Return)
            tryVerify(() => rows(view).length === 1)
            let row = rows(view)[0]
            const toggle = findChild(row, "journalToggle")
            verify(toggle.visible)
            compare(toggle.contentItem.glyph, "radio_button_unchecked")
            verify(!findChild(row, "journalAnsweredNote").visible)
            verify(!findChild(row, "journalEntryText").font.strikeout)

            mouseClick(toggle)
            row = rows(view)[0]
            compare(findChild(row, "journalToggle").contentItem.glyph, "check_circle")
            compare(findChild(row, "journalToggle").symbolColor, Ui.Palette.gold)
            const text = findChild(row, "journalEntryText")
            verify(text.font.strikeout)
            verify(text.color !== Ui.Palette.primary)
            const note = findChild(row, "journalAnsweredNote")
            verify(note.visible)
            compare(note.text, "· Answered")
            compare(String(note.color), String(Ui.Palette.gold))
            verify(Fixture.journalAnswered()[0])

            mouseClick(findChild(row, "journalToggle"))
            row = rows(view)[0]
            compare(findChild(row, "journalToggle").contentItem.glyph, "radio_button_unchecked")
            verify(!findChild(row, "journalEntryText").font.strikeout)
            verify(!findChild(row, "journalAnsweredNote").visible)
            verify(!Fixture.journalAnswered()[0])
        }

        // A gratitude entry marked answered in an edited file keeps its leaf but shows the rest.
        function test_answeredGratitudeFromAFile() {
            Fixture.addJournalEntry(0, "Edited by hand", new Date(), true)
            const view = makeJournal()
            const row = rows(view)[0]
            verify(findChild(row, "journalLeaf").visible)
            verify(!findChild(row, "journalToggle").visible)
            verify(findChild(row, "journalEntryText").font.strikeout)
            verify(findChild(row, "journalAnsweredNote").visible)
        }

        function test_deleteFromTheContextMenu() {
            Fixture.addJournalEntry(0, "Only entry", new Date(), false)
            const view = makeJournal()
            const row = rows(view)[0]
            mouseClick(row, 30, 10, Qt.RightButton)
            const item = findChild(row, "deleteMenuItem")
            tryVerify(() => item.visible && item.width > 0)
            mouseClick(item)
            compare(Fixture.journalTexts().length, 0)
            tryVerify(() => findChild(view, "journalEmpty").visible)
        }

        function test_dateInTheSystemLocale() {
            const created = new Date(2026, 2, 7, 10, 0)
            Fixture.addJournalEntry(0, "Dated", created, false)
            const view = makeJournal()
            compare(findChild(rows(view)[0], "journalEntryDate").text, ScreenFormat.abbreviatedDate(created))
        }

        // The field grows from one line to three, then scrolls.
        function test_fieldGrowsToThreeLines() {
            const view = makeJournal()
            const field = findChild(view, "journalField")
            const box = findChild(view, "journalFieldBox")
            const oneLine = box.height
            type(view, "one")
            field.insert(field.length, "\ntwo")
            tryVerify(() => box.height > oneLine)
            field.insert(field.length, "\nthree")
            waitForRendering(view)
            const threeLines = box.height
            field.insert(field.length, "\nfour\nfive")
            waitForRendering(view)
            compare(box.height, threeLines)
            verify(field.implicitHeight > box.height)
        }
    }
}
