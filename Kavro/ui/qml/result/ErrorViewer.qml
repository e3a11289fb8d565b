import QtQuick
import Kavro
import "../kit"

// The notice shown in place of a result: the last image, very faint, as a square backdrop, and
// over it a warning or safety icon beside the message. Without a last image the backdrop keeps
// its place and shows nothing.
Item {
    id: viewer
    property string errmessage
    property bool showSafetyIcon: false
    property bool isBatchGrid: false
    // The pane's last image; empty for none.
    property url backdropSource
    implicitHeight: width

    Image {
        objectName: "errorBackdrop"
        anchors.fill: parent
        source: viewer.backdropSource.toString() !== "" ? viewer.backdropSource : Theme.placeholder
        fillMode: Image.Stretch
        sourceSize.width: width
        sourceSize.height: height
        opacity: viewer.backdropSource.toString() !== "" ? 0.15 : 0
    }

    Row {
        anchors.centerIn: parent
        spacing: 8
        Icon {
            objectName: "errorIcon"
            name: viewer.showSafetyIcon ? "eye.trianglebadge.exclamationmark" : "exclamationmark.triangle"
            size: viewer.isBatchGrid ? 18 : 22
            color: Theme.errorRed
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "errorMessage"
            text: viewer.errmessage
            font.pixelSize: 11
            color: palette.placeholderText
            horizontalAlignment: Text.AlignHCenter
            lineHeightMode: Text.FixedHeight
            lineHeight: fontMetrics.height + 3
            anchors.verticalCenter: parent.verticalCenter
            FontMetrics { id: fontMetrics; font.pixelSize: 11 }
        }
    }
}
