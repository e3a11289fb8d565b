import QtQuick
import "qrc:/Kavro/ui/qml/controls"

// The guide image's file dialog on the picker the test sets up, made when `shown` turns true (as
// the controls panel makes it, inside a shown window).
Item {
    property bool shown: false
    Loader {
        objectName: "imageFileDialogLoader"
        active: parent.shown
        sourceComponent: ImageFileDialog { picker: testPicker }
    }
}
