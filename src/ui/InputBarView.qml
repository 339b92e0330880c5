import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// The question field with its send button, which becomes a stop button while a reply is
// generated. Return submits (when allowed); Shift+Return starts a new line. The bar never
// clears the text itself.
Item {
    id: root
    // The draft; edits are reported through textEdited and come back through this property.
    required property string text
    required property bool canSubmit
    required property bool isGenerating
    signal textEdited(string text)
    signal submit()
    signal stop()

    readonly property alias field: area
    readonly property bool focused: area.activeFocus

    implicitHeight: row.implicitHeight + 2 * Metrics.headerVerticalPadding

    function trySubmit() {
        if (root.canSubmit)
            root.submit();
    }

    onTextChanged: if (area.text !== root.text) area.text = root.text

    RowLayout {
        id: row
        objectName: "row"
        anchors.fill: parent
        anchors.leftMargin: Metrics.barPadding
        anchors.rightMargin: Metrics.barPadding
        anchors.topMargin: Metrics.headerVerticalPadding
        anchors.bottomMargin: Metrics.headerVerticalPadding
        spacing: 8

        Rectangle {
            id: fieldBackground
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignBottom
            radius: Metrics.fieldRadius
            color: Qt.rgba(0, 0, 0, 0.05)
            readonly property real lineHeight: metrics.height
            implicitHeight: Math.min(area.implicitHeight, lineHeight * Metrics.fieldMaxLines + area.topPadding + area.bottomPadding)

            FontMetrics {
                id: metrics
                font: area.font
            }

            ScrollView {
                id: scroll
                anchors.fill: parent
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                TextArea {
                    id: area
                    objectName: "field"
                    text: root.text
                    placeholderText: UiStrings.inputPlaceholder
                    placeholderTextColor: SystemColors.tertiary
                    color: Ui.Palette.primary
                    selectionColor: Ui.Palette.goldSoft
                    selectedTextColor: Ui.Palette.primary
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: Metrics.calloutSize
                    leftPadding: Metrics.fieldHorizontalPadding
                    rightPadding: Metrics.fieldHorizontalPadding
                    topPadding: Metrics.fieldVerticalPadding
                    bottomPadding: Metrics.fieldVerticalPadding
                    background: null
                    Accessible.name: placeholderText
                    WrappingPlaceholder { textArea: area }
                    // Tab leaves the field (to send, or back to the quick prompts) instead of
                    // typing a tab character.
                    Keys.onTabPressed: event => { area.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason); event.accepted = true }
                    Keys.onBacktabPressed: event => { area.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason); event.accepted = true }

                    onTextChanged: if (text !== root.text) root.textEdited(text)

                    Keys.onPressed: event => {
                        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                            return;
                        event.accepted = true;
                        if (event.modifiers & Qt.ShiftModifier)
                            area.insert(area.cursorPosition, "\n");
                        else if (!(event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)))
                            root.trySubmit();
                    }
                }
            }
        }

        SymbolButton {
            objectName: root.isGenerating ? "stopButton" : "sendButton"
            Layout.alignment: Qt.AlignBottom
            Layout.bottomMargin: Math.max(0, (metrics.height + area.topPadding + area.bottomPadding - implicitHeight) / 2)
            symbol: root.isGenerating ? "stop.circle.fill" : "arrow.up.circle.fill"
            symbolSize: Metrics.title2Size
            symbolColor: root.isGenerating || !root.canSubmit ? SystemColors.secondary : Ui.Palette.gold
            enabled: root.isGenerating || root.canSubmit
            opacity: 1
            help: root.isGenerating ? "Stop" : "Send"
            accessibleName: root.isGenerating ? "Stop generating" : "Send message"
            focusPolicy: Qt.TabFocus
            onClicked: root.isGenerating ? root.stop() : root.trySubmit()
        }
    }

    // Focused when it first appears (which may be long after it is made, behind the first-run
    // screen), so the user can type at once.
    property bool appeared: false
    function focusOnFirstAppearance() {
        if (appeared || !visible)
            return;
        appeared = true;
        area.forceActiveFocus();
    }
    onVisibleChanged: focusOnFirstAppearance()
    Component.onCompleted: focusOnFirstAppearance()
}
