import QtQuick

// A hairline between sections with its space above and below.
Item {
    property real above: 0
    property real below: 0
    objectName: "divider"
    width: parent ? parent.width : 0
    implicitHeight: above + 1 + below
    Rectangle {
        y: parent.above
        width: parent.width
        height: 1
        color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
    }
}
