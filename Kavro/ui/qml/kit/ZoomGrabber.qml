import QtQuick
import QtQuick.Controls
import Kavro

// The bar at the top of a zoom sheet; a tap closes the sheet.
AbstractButton {
    objectName: "zoomGrabber"
    padding: 6
    implicitWidth: Math.max(36, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(12, implicitContentHeight + topPadding + bottomPadding)
    contentItem: Item {
        implicitWidth: 36 + 12
        implicitHeight: 4 + 12
        Rectangle {
            anchors.centerIn: parent
            width: 36
            height: 4
            radius: 2
            color: Theme.knobBack
        }
    }
    background: null
}
