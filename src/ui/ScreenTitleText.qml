import QtQuick
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// A screen title: 18 points, semibold, serif.
Text {
    id: title
    Accessible.role: Accessible.Heading
    Accessible.name: title.text
    font.family: ScreenStyle.serifFamily
    font.pixelSize: ScreenStyle.screenTitle
    font.weight: Font.DemiBold
    color: Ui.Palette.primary
    elide: Text.ElideRight
}
