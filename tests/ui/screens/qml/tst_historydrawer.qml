import QtQuick
import QtTest
import OrisonaDesk.Services
import OrisonaDesk.Ui
import OrisonaDesk.TestFixture

Item {
    id: root
    width: 380
    height: 550

    TestCase {
        id: testCase
        // TestCase itself is invisible: views are created in the visible root.
        name: "HistoryDrawer"
        when: windowShown

        Component {
            id: drawerComponent
            HistoryDrawerView {
                height: 550
            }
        }
        SignalSpy {
            id: closeSpy
            signalName: "close"
        }

        function init() {
            Fixture.clearStores()
            ChatViewModel.newConversation()
            closeSpy.clear()
        }

        function makeDrawer() {
            const drawer = createTemporaryObject(drawerComponent, root)
            verify(drawer)
            closeSpy.target = drawer
            return drawer
        }

        function daysAgo(days, hours) {
            const d = new Date()
            d.setHours(hours === undefined ? 12 : hours, 0, 0, 0)
            d.setDate(d.getDate() - days)
            return d
        }

        // Visible texts of the items named `objectName`, top to bottom.
        function texts(root, objectName) {
            const found = []
            function walk(item) {
                if (item.objectName === objectName && item.visible)
                    found.push(item)
                for (let i = 0; i < item.children.length; ++i)
                    walk(item.children[i])
            }
            walk(root)
            found.sort((a, b) => a.mapToItem(root, 0, 0).y - b.mapToItem(root, 0, 0).y)
            return found.map(item => item.text)
        }

        function rowTitled(drawer, title) {
            const list = findChild(drawer, "historyList")
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const item = list.contentItem.children[i]
                if (item.title === title)
                    return item
            }
            return null
        }

        // The symbols' font is part of the module's resources (no installed copy needed).
        function test_symbolFontIsBundled() {
            const fonts = createTemporaryQmlObject(
                "import QtQuick; import OrisonaDesk.Ui; QtObject { readonly property var loader: Fonts.symbolsLoader }", root)
            tryCompare(fonts.loader, "status", FontLoader.Ready)
            compare(fonts.loader.name, "Material Icons")
        }

        function test_emptyDrawer() {
            const drawer = makeDrawer()
            compare(drawer.width, 262)
            verify(findChild(drawer, "historyEmpty").visible)
            verify(!findChild(drawer, "historyList").visible)
            // New conversation works with an empty list, and closes the drawer.
            mouseClick(findChild(drawer, "historyNewButton"))
            compare(closeSpy.count, 1)
        }

        function test_groupsByDay() {
            // Stored newest first; ten days and more back the labels carry no year.
            Fixture.addConversation("Two years apart, older", new Date(daysAgo(400).getTime()))
            Fixture.addConversation("Ten days back", daysAgo(10))
            Fixture.addConversation("Three days back", daysAgo(3))
            Fixture.addConversation("Yesterday morning", daysAgo(1, 8))
            Fixture.addConversation("This morning", daysAgo(0, 0))
            Fixture.addConversation("A very long title that cannot possibly fit on one line of the drawer", daysAgo(0, 0))
            const drawer = makeDrawer()
            const list = findChild(drawer, "historyList")
            verify(list.visible)
            verify(!findChild(drawer, "historyEmpty").visible)
            compare(list.count, 6)
            waitForRendering(list)
            const labels = texts(list, "historySectionLabel")
            compare(labels.slice(0, 3), ["Today", "Yesterday", ScreenFormat.dayLabel(daysAgo(3))])
            verify(labels[2] !== "Today" && labels[2] !== "Yesterday")
            compare(labels[3], ScreenFormat.dayLabel(daysAgo(10)))
            compare(labels[3].indexOf(String(daysAgo(10).getFullYear())), -1)
            compare(labels.length, 5)
            // A long title stays on one line; the time under it has no date.
            const longRow = rowTitled(drawer, "A very long title that cannot possibly fit on one line of the drawer")
            const title = findChild(longRow, "historyRowTitle")
            verify(title.truncated)
            compare(title.lineCount, 1)
            verify(/^\d{1,2}:\d{2}/.test(findChild(longRow, "historyRowTime").text))
        }

        function test_openReachesTheController() {
            Fixture.addConversation("Older chat", daysAgo(2))
            const id = Fixture.addConversation("Newer chat", daysAgo(0))
            const drawer = makeDrawer()
            waitForRendering(drawer)
            const row = rowTitled(drawer, "Newer chat")
            verify(row)
            mouseClick(row)
            compare(closeSpy.count, 1)
            compare(Fixture.currentConversationId(), id)
            compare(Fixture.chatTexts().length, 2)
            compare(Fixture.chatTexts()[0], "Newer chat")
        }

        function test_deleteFromTheContextMenu() {
            Fixture.addConversation("Keep me", daysAgo(3))
            const doomed = Fixture.addConversation("Delete me", daysAgo(0))
            const drawer = makeDrawer()
            waitForRendering(drawer)
            // Open it first: deleting the chat on screen clears the screen.
            mouseClick(rowTitled(drawer, "Delete me"))
            compare(Fixture.currentConversationId(), doomed)
            closeSpy.clear()

            const row = rowTitled(drawer, "Delete me")
            mouseClick(row, 20, 10, Qt.RightButton)
            const item = findChild(row, "deleteMenuItem")
            verify(item)
            tryVerify(() => item.visible && item.width > 0)
            mouseClick(item)
            // The drawer stays open; the row and its group go; the controller started an empty chat.
            compare(closeSpy.count, 0)
            compare(Fixture.conversationCount(), 1)
            tryCompare(findChild(drawer, "historyList"), "count", 1)
            compare(texts(findChild(drawer, "historyList"), "historySectionLabel").indexOf("Today"), -1)
            compare(Fixture.currentConversationId(), "")
            compare(Fixture.chatTexts().length, 0)

            // Deleting the last row brings the empty state back.
            const last = rowTitled(drawer, "Keep me")
            last.requestDelete()
            tryVerify(() => findChild(drawer, "historyEmpty").visible)
        }

        // Typing filters as it goes; no match says so; the field starts empty at each showing.
        function test_searchAsYouType() {
            Fixture.addConversation("Verses about hope", daysAgo(1))
            Fixture.addConversation("Prière du soir", daysAgo(0))
            const drawer = makeDrawer()
            const field = findChild(drawer, "historySearchField")
            const list = findChild(drawer, "historyList")
            verify(field.visible)
            compare(field.Accessible.name, "Search conversations")
            compare(list.count, 2)
            mouseClick(field)
            keyClick("P")
            keyClick("R")
            keyClick("I")
            compare(list.count, 1)
            waitForRendering(list)
            verify(rowTitled(drawer, "Prière du soir"))
            // Text of the reply, in neither title.
            field.clear()
            keyClick("L")
            keyClick("a")
            keyClick("m")
            keyClick("p")
            compare(list.count, 2)
            field.clear()
            keyClick("z")
            keyClick("q")
            compare(list.count, 0)
            const noMatches = findChild(drawer, "historyNoMatches")
            verify(noMatches.visible)
            compare(noMatches.text, "No matching conversations")
            verify(!findChild(drawer, "historyEmpty").visible)
            drawer.visible = false
            drawer.visible = true
            compare(field.text, "")
            compare(list.count, 2)
            verify(!noMatches.visible)
        }

        function test_newConversationEndsTheCurrentOne() {
            const id = Fixture.addConversation("Some chat", daysAgo(0))
            const drawer = makeDrawer()
            waitForRendering(drawer)
            mouseClick(rowTitled(drawer, "Some chat"))
            compare(Fixture.currentConversationId(), id)
            mouseClick(findChild(drawer, "historyNewButton"))
            compare(closeSpy.count, 2)
            compare(Fixture.chatTexts().length, 0)
            // The saved conversation is still there.
            compare(Fixture.conversationCount(), 1)
        }
    }
}
