import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// A group's label row: the symbol and title on the leading side; on the trailing side the help
// button, or while `showSummary` the group's summary instead.
Item {
    id: row
    property string title
    property string symbol
    property string helpName
    property bool showSummary: false
    property string summary

    width: parent ? parent.width : 0
    implicitHeight: 32

    Rectangle {
        anchors.fill: parent
        color: palette.window
    }
    Row {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Icon { name: row.symbol; size: 15; color: palette.placeholderText }
        Text {
            objectName: "title"
            text: row.title
            font.pixelSize: 17
            color: palette.placeholderText
        }
    }
    HelpButton {
        objectName: "helpButton"
        visible: !row.showSummary
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        helpName: row.helpName
    }
    Text {
        objectName: "summary"
        visible: row.showSummary
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        text: row.summary
        font.pixelSize: 17
        color: palette.placeholderText
    }
}
