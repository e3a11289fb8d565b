import QtQuick
import QtQuick.Controls
import Kavro

// The dark rounded button. The label is `contentItem` (white text of `text` by default); the
// background sits inside a 0.25 px inset when the border is clear, and shrinks to 0.9 with the
// label while pressed; the border line is drawn over the whole button.
AbstractButton {
    id: control
    property var radius  // undefined: 3
    property color color: "black"
    property color colorBorder: "transparent"
    property bool forceFullOpacity: false
    property real opacityBack: 1

    BlackButtonStyle {
        id: rules
        radius: control.radius
        color: control.color
        colorBorder: control.colorBorder
        forceFullOpacity: control.forceFullOpacity
        opacityBack: control.opacityBack
    }

    padding: rules.inset + 8
    horizontalPadding: rules.inset + 12
    font.pixelSize: 15

    contentItem: Text {
        text: control.text
        font: control.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        scale: control.pressed ? rules.pressedScale : 1
    }

    background: Item {
        implicitWidth: 44
        implicitHeight: 30
        Rectangle {
            objectName: "blackButton.fill"
            anchors.fill: parent
            anchors.margins: rules.inset
            radius: rules.cornerRadius
            color: Qt.rgba(control.color.r, control.color.g, control.color.b, control.color.a * rules.backgroundOpacity)
            scale: control.pressed ? rules.pressedScale : 1
        }
        Rectangle {
            anchors.fill: parent
            radius: rules.cornerRadius
            color: "transparent"
            border.color: control.colorBorder
            border.width: rules.borderWidth
        }
    }
}
