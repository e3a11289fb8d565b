import QtQuick
import QtQuick.Controls
import Kavro

// The "questionmark.circle" button of a section header: each click toggles `showHelp`, which
// shows the entry `helpName` in a popover beside the button.
AbstractButton {
    id: button
    property string helpName
    property bool showHelp: false

    objectName: "helpButton"
    padding: 4
    contentItem: Icon {
        name: "questionmark.circle"
        size: 18
        color: Theme.adb_grad
    }
    background: null
    onClicked: showHelp = !showHelp
    hoverEnabled: true
    ToolTip.visible: hovered && !showHelp
    ToolTip.delay: 500
    ToolTip.text: "Help"

    HelpPopover {
        helpName: button.helpName
        shown: button.showHelp
        onDismissed: button.showHelp = false
    }
}
