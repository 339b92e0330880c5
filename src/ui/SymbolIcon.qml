import QtQuick
import OrisonaDesk.Ui

// A named symbol: a glyph of the symbol font, or one of our own images for the symbols the font
// lacks. Images keep their own colours.
Item {
    id: root
    required property string name
    property color color: SystemColors.secondary
    property real size: Metrics.captionSize

    readonly property string glyph: ChatPresentation.symbolGlyph(name)
    readonly property string image: ChatPresentation.symbolImage(name)

    implicitWidth: size
    implicitHeight: size

    Text {
        anchors.centerIn: parent
        visible: root.glyph !== ""
        text: root.glyph
        color: root.color
        font.family: Fonts.symbols
        font.pixelSize: root.size
        textFormat: Text.PlainText
        // The ligature's name is no text for a screen reader; the control around says what it does.
        Accessible.ignored: true
    }
    Image {
        anchors.fill: parent
        visible: root.image !== ""
        source: root.image !== "" ? Qt.resolvedUrl(root.image) : ""
        sourceSize.width: Math.ceil(root.size * 2)
        sourceSize.height: Math.ceil(root.size * 2)
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
