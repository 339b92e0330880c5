import QtQuick
import OrisonaDesk.Ui
import OrisonaDesk.Ui as Ui

// A screen title: semibold, serif.
Text {
    id: title
    Accessible.role: Accessible.Heading
    Accessible.name: title.text
    font.family: Fonts.serif
    font.pixelSize: Metrics.screenTitleSize
    font.weight: Font.DemiBold
    color: Ui.Palette.primary
    elide: Text.ElideRight
}
