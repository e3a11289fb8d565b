import QtQuick
import Kavro
import "../kit"

// A picture of the result pane: fitted in a square, in its own aspect (an extended canvas or a
// portrait model's result is not squashed), centred. With `pressable`
// a long press of 0.5 s opens the zoom sheet (heavy haptic) and the picture grows to 1.05 with a
// shadow while the finger rests; a tap ends editing.
Item {
    id: square
    property url source
    property bool pressable: false
    property real pictureOpacity: 1
    property bool showZoomImage: false
    implicitWidth: 512
    implicitHeight: width

    Rectangle {
        objectName: "pressShadow"
        // Under the painted picture, not the square around it.
        anchors.centerIn: picture
        anchors.verticalCenterOffset: 2
        width: picture.paintedWidth
        height: picture.paintedHeight
        radius: 10
        color: "black"
        opacity: press.pressed ? 0.4 : 0
        scale: picture.scale
        Behavior on opacity { enabled: Kit.animationsEnabled; SpringAnimation { spring: 4; damping: 1 } }
    }

    Image {
        id: picture
        objectName: "squareImage"
        anchors.fill: parent
        source: square.source
        fillMode: Image.PreserveAspectFit
        sourceSize.width: width
        sourceSize.height: height
        opacity: square.pictureOpacity
        scale: press.pressed ? 1.05 : 1
        Behavior on scale { enabled: Kit.animationsEnabled; SpringAnimation { spring: 4; damping: 1 } }
        Behavior on opacity { enabled: Kit.animationsEnabled; NumberAnimation { duration: 300; easing.type: Easing.InQuad } }
        layer.enabled: false
    }

    LongPressArea {
        id: press
        objectName: "imagePress"
        anchors.fill: parent
        enabled: square.pressable
        onTapped: Kit.endEditing()
        onLongPressed: {
            Kit.heavyImpact()
            square.showZoomImage = true
        }
    }

    ZoomSheet {
        source: square.source
        shown: square.showZoomImage
        onDismissed: square.showZoomImage = false
    }
}
