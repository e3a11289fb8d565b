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
    // Width over height of a frame the picture fills, cropped; 0: the picture in its own aspect.
    // A run's pane shows the last result in the shape of the picture coming.
    property real frameAspect: 0
    implicitWidth: 512
    implicitHeight: width

    Rectangle {
        objectName: "pressShadow"
        // Under the painted picture, not the square around it.
        anchors.centerIn: picture
        anchors.verticalCenterOffset: 2
        // A cropped picture paints beyond its frame; the shadow keeps to the frame.
        width: Math.min(picture.paintedWidth, picture.width)
        height: Math.min(picture.paintedHeight, picture.height)
        radius: 10
        color: "black"
        opacity: press.pressed ? 0.4 : 0
        scale: picture.scale
        Behavior on opacity { enabled: Kit.animationsEnabled; SpringAnimation { spring: 4; damping: 1 } }
    }

    Image {
        id: picture
        objectName: "squareImage"
        anchors.centerIn: parent
        width: square.frameAspect > 0 ? Math.min(parent.width, parent.height * square.frameAspect) : parent.width
        height: square.frameAspect > 0 ? Math.min(parent.height, parent.width / square.frameAspect) : parent.height
        source: square.source
        fillMode: square.frameAspect > 0 ? Image.PreserveAspectCrop : Image.PreserveAspectFit
        clip: square.frameAspect > 0
        sourceSize.width: Math.max(width, height)
        sourceSize.height: Math.max(width, height)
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
