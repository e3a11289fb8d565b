import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The "shuffle" button beside a result: tinted while a tap would fix the image's seed
// ("useSeed"), grey while a tap would go back to random seeds ("randomize"), absent otherwise.
Button {
    id: toggle
    property string look: "none"
    property color tint: Theme.adb_grad3
    readonly property color shown: look === "useSeed" ? tint : palette.placeholderText
    visible: look !== "none"
    padding: 4
    topPadding: 2
    bottomPadding: 2
    contentItem: Icon { name: "shuffle"; size: 14; color: toggle.shown }
    ToolTip.visible: hovered
    ToolTip.delay: 500
    ToolTip.text: look === "useSeed" ? "Keep this seed" : "Back to random seeds"
    background: Rectangle {
        radius: 6
        color: Qt.rgba(toggle.shown.r, toggle.shown.g, toggle.shown.b, toggle.down ? 0.3 : 0.15)
    }
}
