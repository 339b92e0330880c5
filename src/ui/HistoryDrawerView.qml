import QtQuick
import OrisonaDesk.Ui

// Placeholder until the screen is built: the root relies on its `close` signal.
Item {
    id: root
    signal close()
}
