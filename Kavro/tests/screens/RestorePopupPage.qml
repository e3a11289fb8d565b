import QtQuick
import "qrc:/Kavro/ui/qml/library"

// The restore popup of one sample, on the restorer the test sets up, as a sheet shows it.
Rectangle {
    color: palette.window
    RestoreSettingsPopup {
        objectName: "restorePopup"
        width: parent.width
        viewModel: testRestorer
    }
}
