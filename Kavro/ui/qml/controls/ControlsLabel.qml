import QtQuick
import Kavro
import "../kit"

// The row of the eight section symbols at the top of the panel (Style, Avoid, Steps, Guidance
// Scale, Seed, guide image, upscaling, model). A tap ends text editing.
Item {
    implicitHeight: symbols.implicitHeight + 8 + 24
    opacity: 0.4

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
