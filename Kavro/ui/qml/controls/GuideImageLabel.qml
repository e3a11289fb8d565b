import QtQuick
import QtQuick.Layouts
import Kavro
import "../kit"

// The Guide Image section's label: title with its symbol, then the help button while the section
// is open, or "ON"/"OFF" while it is closed.
Rectangle {
    id: label
    property StartingImageViewModel viewModel

    objectName: "guideImageLabel"
    color: palette.window
    implicitHeight: Math.max(row.implicitHeight, 32)

    RowLayout {
        id: row
        anchors.fill: parent
        spacing: 6
        Icon { name: "arrow.triangle.branch"; size: 17; color: palette.windowText; opacity: 0.6 }
        Text { text: "Guide Image"; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        HelpButton {
            objectName: "guideImageHelp"
            visible: label.viewModel.disclosed
            helpName: "guideImage"
        }
        Text {
            objectName: "guideImageState"
            visible: !label.viewModel.disclosed
            text: label.viewModel.headerState
            font.pixelSize: 17
            color: palette.windowText
            opacity: 0.6
        }
    }
}
