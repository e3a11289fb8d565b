import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The upscaling choice: the model that enlarges each new image, or "OFF".
Item {
    id: row
    required property ControlsPanelViewModel viewModel
    implicitHeight: Math.max(picker.implicitHeight, 32)

    Row {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Icon { name: "arrow.up.left.and.arrow.down.right"; size: 15; color: palette.placeholderText }
        Text { text: "Upscaling"; font.pixelSize: 17; color: palette.placeholderText }
    }
    ComboBox {
        id: picker
        objectName: "upscalingPicker"
        anchors.right: help.left
        anchors.rightMargin: -8
        anchors.verticalCenter: parent.verticalCenter
        flat: true
        implicitContentWidthPolicy: ComboBox.WidestText
        model: row.viewModel.modelsUpscale
        currentIndex: row.viewModel.modelsUpscale.indexOf(row.viewModel.modelUpscale)
        palette.buttonText: Theme.adb_grad2
        onActivated: index => row.viewModel.modelUpscale = row.viewModel.modelsUpscale[index]
        onPressedChanged: if (pressed) Kit.endEditing()
    }
    HelpButton {
        id: help
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        helpName: "upscalingModels"
    }
}
