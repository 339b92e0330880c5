pragma Singleton
import QtQuick

// The fonts bundled with the views: the symbol font and the serif faces. The serif family is
// loaded from four files (regular, bold, italic, bold italic); weights between take the nearest.
QtObject {
    readonly property FontLoader symbolsLoader: FontLoader { source: "fonts/MaterialIcons-Regular.ttf" }
    readonly property FontLoader serifRegular: FontLoader { source: "fonts/DejaVuSerif.ttf" }
    readonly property FontLoader serifBold: FontLoader { source: "fonts/DejaVuSerif-Bold.ttf" }
    readonly property FontLoader serifItalic: FontLoader { source: "fonts/DejaVuSerif-Italic.ttf" }
    readonly property FontLoader serifBoldItalic: FontLoader { source: "fonts/DejaVuSerif-BoldItalic.ttf" }

    readonly property string symbols: symbolsLoader.status === FontLoader.Ready ? symbolsLoader.font.family : "Material Icons"
    readonly property string serif: serifRegular.status === FontLoader.Ready ? serifRegular.font.family : "serif"
}
