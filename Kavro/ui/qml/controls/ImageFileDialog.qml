import QtQuick
import QtQuick.Dialogs
import Kavro

// The photo picker on a desktop: a file dialog filtered to the images Qt can read here. The owner
// makes it with `picker` already set, and it opens once its bindings (the filter among them) hold.
FileDialog {
    id: dialog
    required property QtObject picker
    // Where the last guide image came from (else Pictures or home).
    property FileDialogPlaces places: FileDialogPlaces { place: "guideImage" }

    title: "Choose a Guide Image (Ctrl+L types a path)"
    fileMode: FileDialog.OpenFile
    nameFilters: picker.nameFilters
    currentFolder: places.startFolder()
    onAccepted: {
        places.remember(selectedFile)
        picker.accept(selectedFile)
    }
    onRejected: picker.reject()
    // Qt's own dialog leaves "Open" disabled until a row is clicked, though a row looks chosen:
    // it opens with an image chosen, so Enter or "Open" takes it at once.
    Component.onCompleted: {
        const suggested = picker.suggestedFile(currentFolder)
        if (suggested.toString() !== "")
            selectedFile = suggested
        open()
    }
}
