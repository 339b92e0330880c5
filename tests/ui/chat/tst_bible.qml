import QtQuick
import QtTest
import OrisonaDesk.Services
import OrisonaDesk.Testing
import OrisonaDesk.Ui

// The Bible screen in the popover: a verse card opens its chapter with the passage marked and in
// view, the chapter buttons cross book boundaries, the search opens from the header and its
// results open the reader, and the way back leaves the chat as it was.
TestCase {
    id: testCase
    name: "Bible"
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
        Fixture.newConversation()
        Fixture.holdOpen = false
        Fixture.failure = ""
        Fixture.stage("ready")
        root = createTemporaryObject(rootComponent, testCase)
        verify(root)
    }

    // A reply long enough to scroll, with one card.
    function replyWithCard() {
        Fixture.reply = "Words of comfort. ".repeat(60) + "\"For God so loved the world\" (John 3:16 KJV)."
        Fixture.send("What does John 3:16 say?")
        tryVerify(() => Fixture.messages().length === 2 && !Fixture.messages()[1].endsWith("…"))
        const list = findChild(root, "messageList")
        tryVerify(() => list.itemAtIndex(1) !== null && findChild(list.itemAtIndex(1), "verseCard") !== null)
        return findChild(list.itemAtIndex(1), "verseCard")
    }

    function verseInView(index) {
        const list = findChild(root, "verseList")
        const item = list.itemAtIndex(index)
        return item !== null && item.y >= list.contentY - 1 && item.y + Math.min(item.height, 40) <= list.contentY + list.height
    }

    function test_cardOpensItsChapterAndBackKeepsTheChat_data() {
        return [
            { tag: "click", how: "click" },
            { tag: "Return", how: "return" },
            { tag: "Space", how: "space" },
        ]
    }

    function test_cardOpensItsChapterAndBackKeepsTheChat(data) {
        const card = replyWithCard()
        const list = findChild(root, "messageList")
        tryVerify(() => list.atYEnd && list.contentY > 0)
        waitForRendering(root)
        const scrolled = list.contentY
        Fixture.reply = ""
        root.forceActiveFocus()

        if (data.how === "click") {
            mouseClick(card)
        } else {
            card.forceActiveFocus()
            keyClick(data.how === "return" ? Qt.Key_Return : Qt.Key_Space)
        }
        const screen = findChild(root, "bibleScreen")
        compare(screen.visible, true)
        compare(findChild(root, "messageList").visible, false)
        compare(findChild(root, "bibleTitle").text, "John 3")
        compare(findChild(root, "bibleTranslation").text, "KJV")
        const verses = findChild(root, "verseList")
        tryVerify(() => verses.activeFocus)
        compare(verses.currentIndex, 15)
        tryVerify(() => verseInView(15))
        const row = verses.itemAtIndex(15)
        verify(row.modelData.marked)
        compare(row.Accessible.name.indexOf("Verse 16, cited: For God so loved the world"), 0)
        verify(!verses.model[14].marked)

        // Escape: back to the chat exactly where it was.
        keyClick(Qt.Key_Escape)
        compare(screen.visible, false)
        compare(list.visible, true)
        compare(list.contentY, scrolled)
        compare(Fixture.messages().length, 2)
        if (data.how !== "click")
            verify(card.activeFocus)
    }

    // Previous and next chapter run across book boundaries and stop at the Bible's ends.
    function test_chapterNavigationAtBookBoundaries_data() {
        return [
            { tag: "Genesis 1 has no previous", reference: "Genesis 1:1", button: "previousChapterButton",
              enabled: false, after: "Genesis 1" },
            { tag: "Malachi 4 to Matthew 1", reference: "Malachi 4:6", button: "nextChapterButton",
              enabled: true, after: "Matthew 1" },
            { tag: "Matthew 1 to Malachi 4", reference: "Matthew 1:1", button: "previousChapterButton",
              enabled: true, after: "Malachi 4" },
            { tag: "Jude 1 to Revelation 1", reference: "Jude 1:25", button: "nextChapterButton",
              enabled: true, after: "Revelation 1" },
            { tag: "Revelation 22 has no next", reference: "Revelation 22:21", button: "nextChapterButton",
              enabled: false, after: "Revelation 22" },
        ]
    }

    function test_chapterNavigationAtBookBoundaries(data) {
        root.openVerse({ reference: data.reference, translation: "KJV" })
        compare(findChild(root, "bibleScreen").visible, true)
        const button = findChild(root, data.button)
        compare(button.enabled, data.enabled)
        if (data.enabled)
            mouseClick(button)
        compare(findChild(root, "bibleTitle").text, data.after)
        // The passage stays marked only in its own chapter.
        const verses = findChild(root, "verseList")
        const markedHere = data.after === data.reference.replace(/:.*/, "")
        const current = markedHere ? Number(data.reference.replace(/.*:/, "")) - 1 : 0
        tryVerify(() => verses.currentIndex === current && verses.itemAtIndex(current) !== null)
        compare(verses.itemAtIndex(current).modelData.marked, markedHere)
    }

    // The header's button (or Control+F) opens the search; typing finds verses grouped by
    // testament; Return opens the first in the reader; a typed reference opens directly.
    function test_searchOpensTheReader() {
        mouseClick(findChild(root, "bibleButton"))
        const field = findChild(root, "bibleSearchField")
        tryVerify(() => field.activeFocus)
        for (const c of "\"be still\"")
            keyClick(c)
        const results = findChild(root, "resultList")
        tryCompare(results, "count", 7, 10000)
        compare(results.Accessible.name, "7 verses found")
        const announcement = findChild(root, "bibleResultsAnnouncement")
        compare(announcement.visible, true)
        compare(announcement.Accessible.name, "7 verses found")
        waitForRendering(results)
        compare(findChild(results, "bibleSectionLabel").text, "Old Testament")
        keyClick(Qt.Key_Return)
        compare(findChild(root, "bibleTitle").text, "1 Kings 22")
        tryCompare(findChild(root, "verseList"), "currentIndex", 2)

        // From the reader back to the search, then a reference typed.
        mouseClick(findChild(root, "bibleSearchButton"))
        tryVerify(() => field.activeFocus)
        keySequence(StandardKey.SelectAll)
        for (const c of "Jn 3:16")
            keyClick(c)
        tryCompare(results, "count", 1)
        keyClick(Qt.Key_Return)
        compare(findChild(root, "bibleTitle").text, "John 3")
        tryCompare(findChild(root, "verseList"), "currentIndex", 15)

        keyClick(Qt.Key_Escape)
        compare(findChild(root, "bibleScreen").visible, false)
        tryVerify(() => findChild(root, "inputBar").field.activeFocus)
    }

    // Keyboard only: Tab runs through the reader's buttons and its verses, and round.
    function test_readerTabOrder() {
        root.openVerse({ reference: "John 3:16", translation: "KJV" })
        const verses = findChild(root, "verseList")
        tryVerify(() => verses.activeFocus)
        const order = []
        for (let i = 0; i < 5; ++i) {
            keyClick(Qt.Key_Tab)
            const item = testCase.Window.activeFocusItem
            order.push(item ? item.objectName : "(none)")
        }
        // The list hands the focus to its current verse: the cited one, read with its number.
        compare(order, ["bibleBackButton", "previousChapterButton", "nextChapterButton", "bibleSearchButton",
                        "verseRow"])
        compare(testCase.Window.activeFocusItem.Accessible.name.indexOf("Verse 16, cited: "), 0)
        keyClick(Qt.Key_Down)
        compare(testCase.Window.activeFocusItem.Accessible.name.indexOf("Verse 17: "), 0)
        keyClick(Qt.Key_Escape)
        compare(findChild(root, "bibleScreen").visible, false)
    }

    // The hot key while the Bible is open: the keyboard goes to the reader or the search shown,
    // not to the question field hidden under them.
    function test_hotKeyWithTheBibleOpen() {
        root.openVerse({ reference: "John 3:16", translation: "KJV" })
        const verses = findChild(root, "verseList")
        tryVerify(() => verses.activeFocus)
        const question = findChild(root, "inputBar").field
        root.focusQuestion()
        verify(!question.activeFocus)
        verify(verses.activeFocus)

        mouseClick(findChild(root, "bibleSearchButton"))
        const field = findChild(root, "bibleSearchField")
        tryVerify(() => field.activeFocus)
        verses.forceActiveFocus()
        root.focusQuestion()
        verify(field.activeFocus)
        keyClick("a")
        compare(field.text, "a")
        compare(question.text, "")
        keyClick(Qt.Key_Escape)
        compare(findChild(root, "bibleScreen").visible, false)
    }

    // Spanish: the Reina-Valera, its book names and the labels in Spanish.
    function test_spanishSearch() {
        UiStrings.language = "spanish"
        keySequence(StandardKey.Find)
        const field = findChild(root, "bibleSearchField")
        tryVerify(() => field.activeFocus)
        compare(field.placeholderText, "Buscar en la Biblia")
        for (const c of "Salmos 23")
            keyClick(c)
        const results = findChild(root, "resultList")
        tryCompare(results, "count", 1)
        keyClick(Qt.Key_Return)
        compare(findChild(root, "bibleTitle").text, "Salmos 23")
        compare(findChild(root, "bibleTranslation").text, "RV1909")
    }
}
