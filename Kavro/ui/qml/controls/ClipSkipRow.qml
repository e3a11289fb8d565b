import QtQuick
import Kavro
import "../kit"

// Clip skip: the text encoder layer the next run's prompts are read from, counted back from its
// last. Off, with the reason under it, for models that take their own layer.
Column {
    id: row
    required property ClipSkipViewModel viewModel
    spacing: 0

    Row {
        spacing: 6
        height: 32
        Icon { name: "square.2.layers.3d.bottom.filled"; size: 15; color: palette.placeholderText; anchors.verticalCenter: parent.verticalCenter }
        Text {
            text: "Clip skip"
            font.pixelSize: 17
            color: palette.placeholderText
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    ValueSlider {
        objectName: "clipSkipSlider"
        width: row.width
        enabled: row.viewModel.available
        opacity: enabled ? 1 : 0.5
        valueText: row.viewModel.valueText
        from: row.viewModel.minimum
        to: row.viewModel.maximum
        stepSize: 1
        value: row.viewModel.value
        tint: Theme.adb_grad2
        onMoved: value => row.viewModel.choose(Math.round(value))
    }
    Text {
        objectName: "clipSkipReason"
        visible: !row.viewModel.available
        width: row.width
        wrapMode: Text.Wrap
        text: row.viewModel.reasonOff
        font.pixelSize: 13
        color: palette.placeholderText
    }
}
