import QtQuick
import Kavro

// The busy sign shown while a run, an upscale or a model load works: eight dots whose bright one
// moves on twice a second. Without a GPU every frame is drawn by the CPU the work needs, so it
// does not animate smoothly as Qt's spinner does (a whole window at the display's rate).
Item {
    id: spinner
    property bool running: true
    property color color: palette.windowText
    property real size: 32
    // The dot that is brightest now; moves while running.
    property int step: 0

    implicitWidth: size
    implicitHeight: size

    Repeater {
        model: 8
        Rectangle {
            required property int index
            readonly property real angle: index * Math.PI / 4 - Math.PI / 2
            width: spinner.size / 5
            height: width
            radius: width / 2
            x: spinner.width / 2 + Math.cos(angle) * (spinner.size / 2 - width / 2) - width / 2
            y: spinner.height / 2 + Math.sin(angle) * (spinner.size / 2 - width / 2) - height / 2
            color: spinner.color
            opacity: spinner.running ? 0.25 + 0.75 * (((index - spinner.step) % 8 + 8) % 8 === 0 ? 1
                                                      : ((spinner.step - index) % 8 + 8) % 8 < 3 ? 0.4 : 0)
                                     : 0.25
        }
    }

    Timer {
        interval: 500
        repeat: true
        running: spinner.running && spinner.visible && Kit.animationsEnabled
        onTriggered: spinner.step = (spinner.step + 1) % 8
    }
}
