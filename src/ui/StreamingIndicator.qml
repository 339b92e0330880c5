import QtQuick
import OrisonaDesk.Ui

// A small circular activity indicator: an arc turning once a second.
Item {
    id: root
    property bool running: true
    property real diameter: 14
    property color color: SystemColors.secondary

    implicitWidth: diameter
    implicitHeight: diameter

    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            ctx.lineWidth = Math.max(1.5, root.diameter / 9);
            ctx.lineCap = "round";
            ctx.strokeStyle = root.color;
            ctx.beginPath();
            const r = (root.diameter - ctx.lineWidth) / 2;
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5);
            ctx.stroke();
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: root.running && root.visible
        }
    }
}
