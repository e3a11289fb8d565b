import QtQuick
import "qrc:/Kavro/ui/qml/kit"

// A section header with its help button, the popover open.
Rectangle {
    property string helpName: "prompt"
    color: palette.window

    Text {
        x: 16
        y: 24
        text: "Style"
        font.pixelSize: 17
    }
    HelpButton {
        objectName: "sectionHelp"
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 20
        helpName: parent.helpName
        showHelp: true
    }
}
