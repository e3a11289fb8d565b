import QtQuick
import QtQuick.Dialogs

// The photo picker on a desktop: a file dialog filtered to the images Qt can read here.
FileDialog {
    property QtObject picker

    title: "Choose a Guide Image"
    fileMode: FileDialog.OpenFile
    nameFilters: picker ? picker.nameFilters : []
    onPickerChanged: if (picker) open()
    onAccepted: picker.accept(selectedFile)
    onRejected: picker.reject()
}
