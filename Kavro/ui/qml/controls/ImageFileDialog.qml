import QtQuick
import QtQuick.Dialogs

// The photo picker on a desktop: a file dialog filtered to the images Qt can read here. The owner
// makes it with `picker` already set, and it opens once its bindings (the filter among them) hold.
FileDialog {
    required property QtObject picker

    title: "Choose a Guide Image"
    fileMode: FileDialog.OpenFile
    nameFilters: picker.nameFilters
    onAccepted: picker.accept(selectedFile)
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
