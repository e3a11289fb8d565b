import QtQuick
import QtQuick.Controls
import Kavro

// One image full window: pinch or wheel to zoom, drag to pan. A double tap or double click, Esc,
// or the grabber on top closes it; `dismissed` then asks the owner to clear `shown`.
Popup {
    id: sheet
    property url source
    property bool shown: false
    signal dismissed()

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    objectName: "zoomSheet"

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: if (shown) dismissed()

    background: Rectangle { color: palette.window }

    contentItem: Item {
        clip: true

        Image {
            id: picture
            objectName: "zoomSheet.image"
            width: parent.width
            height: parent.height
            source: sheet.source
            fillMode: Image.PreserveAspectFit
            asynchronous: false
            // Wheel zoom has no bounds of its own in Qt 6.4; keep the pinch's.
            onScaleChanged: scale = Math.min(8, Math.max(1, scale))

            PinchHandler {
                target: picture
                minimumScale: 1
                maximumScale: 8
            }
            DragHandler {
                target: picture
            }
            WheelHandler {
                target: picture
                property: "scale"
                targetScaleMultiplier: 1.2
                targetTransformAroundCursor: true
            }
            // The platform's double-click event: a double click, or a double tap through touch
            // synthesis. Drags still reach the drag handler, which takes the press over.
            MouseArea {
                anchors.fill: parent
                onDoubleClicked: sheet.close()
            }
        }

        ZoomGrabber {
            anchors.top: parent.top
            anchors.horizontalCenter: parent.horizontalCenter
            onClicked: sheet.close()
        }
    }
}
