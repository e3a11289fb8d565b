import QtQuick
import QtQuick.Controls
import Kavro

// A value label and a slider over a setting. The slider shows `value` and reports only the
// user's moves (`moved`), so a narrower range never writes the setting.
Row {
    id: row
    property string valueText
    property real labelWidth: 48
    property real from: 1
    property real to: 150
    property real stepSize: 1
    property real value
    property color tint
    signal moved(real value)

    spacing: 4
    topPadding: 8
    bottomPadding: 8

    Text {
        objectName: "valueLabel"
        anchors.verticalCenter: parent.verticalCenter
        width: row.labelWidth
        text: row.valueText
        font.pixelSize: 24
        font.weight: Font.Medium
        color: palette.placeholderText
        horizontalAlignment: Text.AlignLeft
    }
    // The slider keeps 10 points clear on each side, so a wide value never touches it (a Row
    // places its children itself, so the margin is a frame around the slider).
    Item {
        anchors.verticalCenter: parent.verticalCenter
        width: row.width - row.labelWidth - row.spacing
        height: slider.implicitHeight
        Slider {
            id: slider
            objectName: "slider"
            x: 10
            width: parent.width - 20
            leftInset: 0
            from: row.from
            to: row.to
            stepSize: row.stepSize
            snapMode: Slider.SnapAlways
            value: row.value
            palette.dark: row.tint
            onMoved: row.moved(value)
        }
    }
}
