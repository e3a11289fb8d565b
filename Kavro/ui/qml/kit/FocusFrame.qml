import QtQuick
import QtQuick.Controls
import Kavro

// The keyboard's mark: a frame around the control that has the focus from Tab, Shift+Tab or a
// shortcut (a click draws none), above every sheet and popup, so a keyboard user sees where Enter
// and Space go. Many controls here draw no background of their own, so one frame for the window
// serves them all. It follows the control while the screen scrolls.
Rectangle {
    id: frame
    required property Window window
    readonly property Item target: window.activeFocusItem
    objectName: "keyboardFocusFrame"
    parent: Overlay.overlay
    z: 1000000
    visible: target !== null && target.visualFocus === true && target.visible
    color: "transparent"
    radius: 6
    border.width: 2
    border.color: Theme.adb_grad2

    function place() {
        if (!visible || !parent)
            return
        const at = target.mapToItem(parent, 0, 0)
        x = at.x - 3
        y = at.y - 3
        width = target.width + 6
        height = target.height + 6
    }
    // After the focus change has run its course: a scroller may move the control first.
    onTargetChanged: Qt.callLater(place)
    onVisibleChanged: Qt.callLater(place)
    Connections {
        target: frame.window
        function onAfterAnimating() { frame.place() }
    }
}
