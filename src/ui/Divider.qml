import QtQuick
import OrisonaDesk.Ui

// A one-pixel separator line across its parent.
Rectangle {
    implicitHeight: 1
    color: SystemColors.separator
}
