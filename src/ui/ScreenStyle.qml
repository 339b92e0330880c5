pragma Singleton
import QtQuick

// Sizes, text styles and label colours of the history, journal and settings screens, in
// device-independent pixels (the popover's points).
QtObject {
    // Text sizes of the desktop's text styles.
    readonly property int title2: 17
    readonly property int body: 13
    readonly property int callout: 12
    readonly property int caption: 10
    readonly property int caption2: 10
    // Screen titles and journal entries use the serif design.
    readonly property int screenTitle: 18
    readonly property int journalEntry: 15
    readonly property string serifFamily: "serif"
    readonly property string iconFamily: "Material Icons"
    readonly property url iconFontSource: "qrc:/qt/qml/OrisonaDesk/Ui/fonts/MaterialIcons-Regular.ttf"

    // Label colours on a light background (primary is Palette.primary).
    readonly property color secondary: Qt.rgba(0, 0, 0, 0.50)
    readonly property color tertiary: Qt.rgba(0, 0, 0, 0.30)
    readonly property color separator: Qt.rgba(0, 0, 0, 0.12)
    readonly property color destructive: Qt.rgba(0.90, 0.22, 0.21, 1)
    readonly property color hoverFill: Qt.rgba(0, 0, 0, 0.05)
    readonly property color pressedFill: Qt.rgba(0, 0, 0, 0.10)
    // The drawer's regular material: nearly opaque, over the dimmed column.
    readonly property color drawerMaterial: Qt.rgba(0.965, 0.962, 0.955, 0.985)

    // Title bars: 14 left and right, 12 above and below.
    readonly property int barHorizontalPadding: 14
    readonly property int barVerticalPadding: 12
    readonly property int drawerWidth: 262
    readonly property int barSymbolSize: 19
    readonly property int title2SymbolSize: 24
}
