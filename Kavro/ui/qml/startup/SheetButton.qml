import QtQuick
import QtQuick.Controls
import "../kit"

// A large button of the start-up sheets: a label with a system symbol before or after it, on a
// tinted fill (`prominent`) or inside a tinted outline.
Button {
    id: button
    property string label
    property string symbol
    property bool symbolFirst: true
    property color tint
    property bool prominent: true
    property bool stretched: false

    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    width: stretched && parent ? Math.min(400, parent.width) : implicitWidth
    topPadding: 12
    bottomPadding: 12
    leftPadding: 20
    rightPadding: 20
    background: Rectangle {
        radius: 12
        color: button.prominent ? button.tint : Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.15)
        opacity: button.down ? 0.7 : 1
    }
    contentItem: Row {
        spacing: 6
        layoutDirection: button.symbolFirst ? Qt.LeftToRight : Qt.RightToLeft
        Item {
            visible: button.stretched
            width: button.stretched ? (button.availableWidth - (icon.visible ? icon.width + 6 : 0) - label.implicitWidth) / 2 - 6 : 0
            height: 1
        }
        Icon {
            id: icon
            visible: button.symbol.length > 0
            name: button.symbol
            size: 17
            height: label.implicitHeight
            color: label.color
        }
        Text {
            id: label
            objectName: "label"
            text: button.label
            font.pixelSize: 17
            font.weight: Font.Medium
            color: button.prominent ? "white" : button.tint
        }
    }
}
