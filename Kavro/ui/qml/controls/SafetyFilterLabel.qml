import QtQuick
import QtQuick.Layouts
import Kavro
import "../kit"

// The Safe Content Filter group's label: title with its symbol, and the state word.
Rectangle {
    id: label
    property SafetyFilterViewModel viewModel

    objectName: "safetyFilterLabel"
    color: palette.window
    implicitHeight: row.implicitHeight
    implicitWidth: row.implicitWidth

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.rightMargin: 4
        spacing: 6
        Icon { name: "eye.trianglebadge.exclamationmark"; size: 17; color: Qt.darker(palette.windowText, 0.6); opacity: 0.75 }
        Text { text: "Safe Content Filter"; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "safetyFilterState"
            text: label.viewModel ? label.viewModel.stateWord : ""
            font.pixelSize: 17
            color: palette.windowText
            opacity: 0.6
        }
    }
}
