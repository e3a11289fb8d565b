import QtQuick
import QtQuick.Dialogs
import Kavro

// Where the picker takes a user's checkpoint: the file dialog (a .safetensors file, or the
// model_index.json of a folder in the multi-folder layout), a drop of one file or folder, and the
// import sheet. Does nothing where there is no importer (phones and tablets).
Item {
    id: area
    property ModelImportViewModel importer: null
    readonly property bool offered: importer !== null && importer.available
    signal showModel(string modelId)

    function chooseFile() {
        if (area.offered)
            fileDialogLoader.active = true
    }

    DropArea {
        anchors.fill: parent
        enabled: area.offered
        onEntered: drag => { drag.accepted = area.importer.acceptsDrop(drag.urls) }
        onDropped: drop => {
            if (area.importer.acceptsDrop(drop.urls)) {
                area.importer.choose(drop.urls[0])
                drop.accept()
            }
        }
    }

    Loader {
        id: fileDialogLoader
        active: false
        sourceComponent: FileDialog {
            title: "Import a Model"
            fileMode: FileDialog.OpenFile
            nameFilters: ["Checkpoints (*.safetensors)", "Model folders (model_index.json)"]
            onAccepted: { area.importer.choose(selectedFile); fileDialogLoader.active = false }
            onRejected: fileDialogLoader.active = false
            Component.onCompleted: open()
        }
    }

    Loader {
        active: area.offered
        sourceComponent: ModelImportSheet {
            importer: area.importer
            onShowModel: id => area.showModel(id)
        }
    }
}
