import QtQuick
import QtTest
import OrisonaDesk.Ui

// The input bar's keys and buttons, and the quick prompt row, driven through their inputs.
TestCase {
    id: testCase
    name: "Input"
    when: windowShown
    visible: true
    width: 380
    height: 200

    Component {
        id: barComponent
        InputBarView {
            id: bar
            width: 380
            text: ""
            canSubmit: false
            isGenerating: false
            property int submits: 0
            property int stops: 0
            onSubmit: submits += 1
            onStop: stops += 1
            onTextEdited: t => bar.text = t
        }
    }
    Component {
        id: chipsComponent
        QuickActionsView {
            width: 380
            isEnabled: true
            property var chosen: []
            onSelect: prompt => chosen = chosen.concat([prompt])
        }
    }

    function init() {
        UiStrings.language = "english"
    }

    function test_keys_data() {
        return [
            { tag: "Return submits", canSubmit: true, key: Qt.Key_Return, modifiers: Qt.NoModifier, submits: 1, text: "Amen" },
            { tag: "Enter submits", canSubmit: true, key: Qt.Key_Enter, modifiers: Qt.KeypadModifier, submits: 1, text: "Amen" },
            { tag: "Return without canSubmit", canSubmit: false, key: Qt.Key_Return, modifiers: Qt.NoModifier, submits: 0, text: "Amen" },
            { tag: "Shift+Return is a new line", canSubmit: true, key: Qt.Key_Return, modifiers: Qt.ShiftModifier, submits: 0, text: "Amen\n" },
            { tag: "Shift+Enter is a new line", canSubmit: true, key: Qt.Key_Enter, modifiers: Qt.ShiftModifier | Qt.KeypadModifier, submits: 0, text: "Amen\n" },
        ]
    }

    function test_keys(data) {
        const bar = createTemporaryObject(barComponent, testCase, { canSubmit: data.canSubmit })
        const field = findChild(bar, "field")
        tryVerify(() => field.activeFocus) // focused on first appearance
        verify(bar.focused)
        for (const c of "Amen")
            keyClick(c)
        compare(bar.text, "Amen")
        keyClick(data.key, data.modifiers)
        compare(bar.submits, data.submits)
        compare(bar.text, data.text) // the bar never clears the text itself
    }

    function test_sendAndStopButtons() {
        const bar = createTemporaryObject(barComponent, testCase, { text: "  " })
        let send = findChild(bar, "sendButton")
        compare(send.enabled, false)
        compare(Qt.colorEqual(send.symbolColor, Qt.rgba(0.79, 0.63, 0.29, 1)), false)
        mouseClick(send)
        compare(bar.submits, 0)

        bar.canSubmit = true
        compare(send.enabled, true)
        compare(Qt.colorEqual(send.symbolColor, Qt.rgba(0.79, 0.63, 0.29, 1)), true)
        compare(send.help, "Send")
        compare(send.accessibleName, "Send message")
        mouseClick(send)
        compare(bar.submits, 1)

        bar.canSubmit = false
        bar.isGenerating = true
        const stop = findChild(bar, "stopButton")
        compare(stop.symbol, "stop.circle.fill")
        compare(stop.help, "Stop")
        compare(stop.accessibleName, "Stop generating")
        mouseClick(stop)
        compare(bar.stops, 1)
        compare(bar.submits, 1)
        bar.isGenerating = false
        verify(findChild(bar, "sendButton"))
    }

    function test_textFromTheDraftAndPlaceholder() {
        const bar = createTemporaryObject(barComponent, testCase)
        const field = findChild(bar, "field")
        bar.text = "from the controller"
        compare(field.text, "from the controller")
        bar.text = ""
        compare(field.text, "")
        compare(field.placeholderText, "Ask about scripture…")
        UiStrings.language = "german"
        compare(field.placeholderText, "Frag nach der Heiligen Schrift…")
        compare(findChild(bar, "sendButton").help, "Send")
    }

    function test_fieldGrowsToThreeLines() {
        const bar = createTemporaryObject(barComponent, testCase)
        const field = findChild(bar, "field")
        const oneLine = bar.height
        bar.text = "one\ntwo"
        tryVerify(() => bar.height > oneLine)
        const twoLines = bar.height
        bar.text = "one\ntwo\nthree"
        tryVerify(() => bar.height > twoLines)
        const threeLines = bar.height
        const row = findChild(bar, "row")
        bar.text = "one\ntwo\nthree\nfour\nfive"
        tryVerify(() => !isPolishScheduled(row))
        compare(bar.height, threeLines)
        // A long question wraps instead of widening the bar.
        bar.text = "word ".repeat(200)
        tryVerify(() => !isPolishScheduled(row))
        compare(bar.height, threeLines)
        compare(bar.width, 380)
    }

    function test_chips() {
        const row = createTemporaryObject(chipsComponent, testCase)
        compare(findChild(row, "chip2").text, "Morning")
        mouseClick(findChild(row, "chip2"))
        compare(row.chosen, ["Give me an uplifting morning verse and a one-line reflection to start my day."])
        row.isEnabled = false
        compare(row.opacity, 0.5)
        mouseClick(findChild(row, "chip0"))
        compare(row.chosen.length, 1)
        UiStrings.language = "german"
        const labels = [0, 1, 2, 3].map(i => findChild(row, "chip" + i).text)
        compare(labels, ["Beten", "Frieden finden", "Morgen", "Dankbarkeit"])
    }
}
