import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The desktop's advanced option: the processing units the models run with. The model rows'
// notice sends the user here for SDXL and SD3 models.
Column {
    id: section
    required property ProcessingUnitsViewModel viewModel
    spacing: 4

    Text {
        objectName: "advancedTitle"
        text: "Advanced"
        font.pixelSize: 13
        font.bold: true
        color: palette.placeholderText
    }
    Item {
        width: parent.width
        implicitHeight: Math.max(picker.implicitHeight, 32)
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Icon { name: "cpu"; size: 15; color: palette.placeholderText }
            Text { text: "Processing Units"; font.pixelSize: 17; color: palette.placeholderText }
        }
        ComboBox {
            id: picker
            objectName: "processingUnitsPicker"
            anchors.right: parent.right
            anchors.rightMargin: -8
            anchors.verticalCenter: parent.verticalCenter
            flat: true
            implicitContentWidthPolicy: ComboBox.WidestText
            model: section.viewModel.names
            currentIndex: section.viewModel.selectedIndex
            palette.buttonText: Theme.adb_grad2
            onActivated: index => section.viewModel.selectedIndex = index
            onPressedChanged: if (pressed) Kit.endEditing()
        }
    }
    Text {
        visible: text !== ""
        width: parent.width
        horizontalAlignment: Text.AlignRight
        text: section.viewModel.nextLoadNote
        font.pixelSize: 12
        color: palette.placeholderText
        wrapMode: Text.Wrap
    }
}
