import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavro
import "../kit"

// The VAE the selected model decodes with: "The model's own" or one added that fits it; "Add VAE…"
// imports a VAE file, with its progress and a cancel. The view model holds every rule.
Column {
    id: section
    required property VAEChoiceViewModel viewModel
    spacing: 6

    RowLayout {
        width: parent.width
        Text { text: "VAE"; font.pixelSize: 17; color: palette.windowText; opacity: 0.6 }
        Item { Layout.fillWidth: true }
        ComboBox {
            objectName: "vaePicker"
            enabled: section.viewModel.available
            flat: true
            implicitContentWidthPolicy: ComboBox.WidestText
            model: section.viewModel.names
            currentIndex: section.viewModel.selectedIndex
            palette.buttonText: Theme.adb_grad2
            onActivated: index => section.viewModel.choose(index)
            onPressedChanged: if (pressed) Kit.endEditing()
        }
        Button {
            objectName: "addVAEButton"
            text: "Add VAE…"
            enabled: !section.viewModel.adding
            onClicked: fileDialog.open()
        }
    }
    // The import in progress.
    RowLayout {
        objectName: "vaeAdding"
        visible: section.viewModel.adding
        width: parent.width
        Text {
            text: "Adding " + section.viewModel.addingName + "…"
            font.pixelSize: 13
            color: palette.windowText
            elide: Text.ElideRight
            Layout.maximumWidth: parent.width / 2
        }
        ProgressBar { Layout.fillWidth: true; from: 0; to: 1; value: section.viewModel.addProgress }
        Button {
            objectName: "cancelVAEAdd"
            text: "Cancel"
            onClicked: section.viewModel.cancelAdd()
        }
    }
    Text {
        objectName: "vaeNote"
        visible: text !== ""
        width: parent.width
        text: section.viewModel.note
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: palette.windowText
        opacity: 0.6
    }
    Text {
        objectName: "vaeAddError"
        visible: text !== ""
        width: parent.width
        text: section.viewModel.addError
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: "#d0453a"
    }

    FileChooser {
        id: fileDialog
        place: "vae"
        preselect: false
        patterns: ["*.safetensors", "*.pt", "*.ckpt", "*.pth"]
        title: "Add VAE"
        nameFilters: ["VAE files (*.safetensors *.pt *.ckpt *.pth)"]
        onChosen: file => section.viewModel.add(file)
    }
}
