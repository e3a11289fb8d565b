import QtQuick
import Kavro
import "../kit"

// The row of the eight section symbols at the top of the panel (Style, Avoid, Steps, Guidance
// Scale, Seed, guide image, upscaling, model). A tap ends text editing. It is an ornament, not a
// toolbar: a hairline runs out from each side, so the symbols read as the panel's heading and
// not as buttons.
Item {
    id: label
    implicitHeight: symbols.implicitHeight + 8 + 24
    opacity: 0.4

    Rectangle {
        objectName: "controlsLabel.leadingLine"
        x: 0
        y: symbols.y + symbols.height / 2
        width: Math.max(0, symbols.x - 12)
        height: 1
        color: palette.placeholderText
    }
    Rectangle {
        objectName: "controlsLabel.trailingLine"
        x: symbols.x + symbols.width + 12
        y: symbols.y + symbols.height / 2
        width: Math.max(0, label.width - x)
        height: 1
        color: palette.placeholderText
    }

    Row {
        id: symbols
        y: 8
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Repeater {
            model: ["paintbrush.fill", "nosign", "shoeprints.fill", "aqi.medium", "leaf",
                    "arrow.triangle.branch", "arrow.up.left.and.arrow.down.right", "cube.transparent"]
            Icon {
                required property string modelData
                required property int index
                name: modelData
                size: index === 0 ? 12 : 13
                color: palette.placeholderText
            }
        }
    }
    TapHandler { onTapped: Kit.endEditing() }
}
