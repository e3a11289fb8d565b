import QtQuick
import Kavro
import "../kit"

// Where the picker takes a user's checkpoint: the file dialog (a .safetensors file, or the
// model_index.json of a folder in the multi-folder layout), a drop of one file or folder, and the
// import sheet. Does nothing where there is no importer (phones and tablets).
Item {
    id: area
    property ModelImportViewModel importer: null
    // Where this area is ("picker", "firstRun"): the sheet shows in the area that chose the file.
    property string place: "picker"
    readonly property bool offered: importer !== null && importer.available
    signal useModel(string modelId)
    // The file dialog was dismissed, or the sheet closed with no model to use and no import
    // running (after a cancel, a failure, or without starting).
    signal endedWithoutModel()
    property bool choosingAgain: false

    function chooseFile() {
        if (!area.offered)
            return
        area.importer.sheetPlace = area.place
        fileChooser.open()
    }

    DropArea {
        anchors.fill: parent
        enabled: area.offered
        onEntered: drag => { drag.accepted = area.importer.acceptsDrop(drag.urls) }
        onDropped: drop => {
            if (area.importer.acceptsDrop(drop.urls)) {
                area.importer.sheetPlace = area.place
                area.importer.choose(drop.urls[0])
                drop.accept()
            }
        }
    }

    // The dialog starts where the last import was chosen, with the first checkpoint there
    // chosen (so Enter takes it).
    FileChooser {
        id: fileChooser
        objectName: "importFileChooser"
        place: "import"
        patterns: ["*.safetensors", "*.ckpt", "*.pt", "*.pth", "*.bin", "model_index.json"]
        title: "Import a Model"
        nameFilters: ["Checkpoints (*.safetensors *.ckpt *.pt *.pth *.bin)", "Model folders (model_index.json)"]
        onChosen: file => area.importer.choose(file)
        onDismissed: area.endedWithoutModel()
    }

    Loader {
        active: area.offered && area.importer.sheetPlace === area.place
        sourceComponent: ModelImportSheet {
            importer: area.importer
            onUseModel: id => area.useModel(id)
            onChooseAnother: {
                area.choosingAgain = true
                area.importer.close()
                area.chooseFile()
            }
            onClosed: {
                if (area.choosingAgain) {
                    area.choosingAgain = false
                    return
                }
                const running = importer.state === "converting" || importer.state === "cancelling"
                if (!used && !running)
                    area.endedWithoutModel()
            }
        }
    }
}
