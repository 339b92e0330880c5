import QtQuick
import QtTest
import OrisonaDesk.Services
import OrisonaDesk.Testing
import OrisonaDesk.Ui

// The message list and its bubbles: the loading notice or the greeting for an empty chat,
// styled replies with verse cards and controls once finished, plain user messages, the
// read-aloud toggle and the error text.
TestCase {
    id: testCase
    name: "Chat"
    when: windowShown
    visible: true
    width: 380
    height: 550

    Component {
        id: rootComponent
        PopoverRootView { width: 380; height: 550 }
    }
    Component {
        id: bubbleComponent
        MessageBubbleView { width: 352 }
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
    }

    function test_emptyChatShowsLoadingOrGreeting_data() {
        return [
            { tag: "idle", state: "idle", loading: true },
            { tag: "loading", state: "loading", loading: true },
            { tag: "ready", state: "ready", loading: false },
            { tag: "failed", state: "failed", loading: false },
        ]
    }

    function test_emptyChatShowsLoadingOrGreeting(data) {
        Fixture.stage(data.state)
        const chat = findChild(root, "chatView")
        const placeholder = findChild(chat, "placeholder")
        tryVerify(() => placeholder.item !== null)
        compare(placeholder.item.objectName, data.loading ? "loadingNotice" : "emptyState")
        if (data.loading) {
            compare(findChild(chat, "loadingTitle").text, "Loading model…")
            // Progress shows only while the engine reports it.
            const progress = findChild(chat, "progress")
            compare(progress.visible, false)
            Fixture.setProgress(500e6, 2e9)
            compare(progress.visible, true)
            compare(findChild(chat, "progressText").text, "500.0 MB / 2.0 GB · 25%")
            Fixture.setProgress(0, 0)
        } else {
            const greeting = findChild(chat, "greeting")
            compare(greeting.content, "Peace be with you. How can I help you today?")
            compare(findChild(greeting, "controls").visible, true)
            compare(findChild(chat, "privacyNote").text, Qt.platform.os === "osx"
                    ? "Everything runs privately on your Mac." : "Everything runs privately on your computer.")
            UiStrings.language = "spanish"
            compare(findChild(chat, "privacyNote").text, Qt.platform.os === "osx"
                    ? "Todo funciona de forma privada en tu Mac."
                    : "Todo funciona de forma privada en tu ordenador.")
            compare(greeting.content, "La paz sea contigo. ¿En qué puedo ayudarte hoy?")
            compare(findChild(greeting, "copyButton").help, "Copy")
            compare(findChild(greeting, "readAloudButton").help, "Read aloud")
        }
    }

    function test_replyIsStyledAndCitesVerifiedVerses() {
        Fixture.reply = "\"For God so loved the world\" (John 3:16 KJV). Read it again."
        Fixture.send("What does John 3:16 say?")
        tryVerify(() => Fixture.messages().length === 2 && !Fixture.messages()[1].endsWith("…"))
        const list = findChild(root, "messageList")
        tryVerify(() => list.itemAtIndex(1) !== null)

        const user = list.itemAtIndex(0).children[0]
        const reply = list.itemAtIndex(1).children[0]
        verify(user.isUser)
        compare(findChild(user, "controls").visible, false)
        compare(user.verses.length, 0)
        compare(findChild(user, "text").textFormat, TextEdit.PlainText)
        compare(findChild(user, "text").text, "What does John 3:16 say?")

        verify(!reply.isUser)
        compare(findChild(reply, "controls").visible, true)
        compare(reply.verses.length, 1)
        const card = findChild(reply, "caption")
        compare(card.text, "John 3:16 · KJV")
        verify(findChild(reply, "verseText").text.startsWith("For God so loved the world"))
        const text = findChild(reply, "text")
        compare(text.textFormat, TextEdit.RichText)
        verify(reply.displayedText.indexOf("<i>&quot;For God so loved the world&quot;</i>") >= 0)
        verify(reply.displayedText.indexOf(">John 3:16</span>") >= 0)
        // User messages sit right, replies left, each leaving at least 36 free on the other side.
        const userBubble = findChild(user, "bubble")
        const replyBubble = findChild(reply, "bubble")
        compare(userBubble.x + userBubble.width, user.width)
        compare(replyBubble.x, 0)
        // The palette's colours: navy for the user, faint gold with a soft gold outline for replies.
        verify(Qt.colorEqual(userBubble.color, Qt.rgba(0.10, 0.20, 0.36, 1)))
        compare(userBubble.border.width, 0)
        verify(Qt.colorEqual(replyBubble.color, Qt.rgba(0.79, 0.63, 0.29, 0.10)))
        verify(Qt.colorEqual(replyBubble.border.color, Qt.rgba(0.79, 0.63, 0.29, 0.22)))
        verify(Qt.colorEqual(findChild(user, "text").color, Qt.rgba(0.98, 0.96, 0.90, 1)))
        compare(findChild(reply, "text").font.family, "DejaVu Serif")
        compare(findChild(reply, "verseText").font.italic, true)
        verify(replyBubble.width <= reply.width - 36)

        // The end of the list is in view.
        tryVerify(() => list.atYEnd)

        // The cards follow the interface's language: Turkish has no shipped text, Spanish quotes
        // the Reina-Valera.
        UiStrings.language = "turkish"
        compare(reply.verses.length, 0)
        UiStrings.language = "spanish"
        compare(reply.verses.length, 1)
        compare(findChild(reply, "caption").text, "John 3:16 · RV1909")
    }

    function test_streamingReplyShowsOnlyTheIndicator() {
        Fixture.reply = ""
        Fixture.holdOpen = true
        Fixture.send("Pray with me.")
        tryVerify(() => Fixture.messages().length === 2 && Fixture.messages()[1] === "assistant:…")
        const list = findChild(root, "messageList")
        tryVerify(() => list.itemAtIndex(1) !== null)
        const reply = list.itemAtIndex(1).children[0]
        compare(findChild(reply, "streamingIndicator").visible, true)
        compare(findChild(reply, "controls").visible, false)
        compare(reply.verses.length, 0)
        Fixture.release()
    }

    function test_readAloudTogglesOnThatBubbleOnly() {
        const a = createTemporaryObject(bubbleComponent, testCase,
            { messageId: "{11111111-1111-1111-1111-111111111111}", role: 2, content: "First.", isStreaming: false,
              styledText: "First.", verses: [] })
        const b = createTemporaryObject(bubbleComponent, testCase,
            { y: 200, messageId: "{22222222-2222-2222-2222-222222222222}", role: 2, content: "Second.", isStreaming: false,
              styledText: "Second.", verses: [] })
        const readA = findChild(a, "readAloudButton")
        const readB = findChild(b, "readAloudButton")
        compare(readA.symbol, "speaker.wave.2")
        mouseClick(readA)
        compare(readA.symbol, "stop.circle")
        compare(readB.symbol, "speaker.wave.2")
        mouseClick(readB)
        compare(readA.symbol, "speaker.wave.2")
        compare(readB.symbol, "stop.circle")
        mouseClick(readB)
        compare(readB.symbol, "speaker.wave.2")
        compare(Fixture.spoken.slice(-2), ["First.", "Second."])
    }

    function test_errorTextUnderTheLastMessage() {
        Fixture.reply = ""
        Fixture.failure = "The local model is not available."
        Fixture.send("Hello")
        const error = findChild(root, "errorText")
        tryCompare(error, "visible", true)
        compare(error.text, "The local model is not available.")
        compare(Qt.colorEqual(error.color, "#ff3b30"), true)
        compare(Fixture.messages(), ["user:Hello"])
    }
}
