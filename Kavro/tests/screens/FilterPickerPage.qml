import QtQuick
import Kavro
import "qrc:/Kavro/ui/qml/library"

// The filter picker row at the top of a plain page, on the objects the test sets up.
Rectangle {
    color: Kit.isDark ? "black" : "white"

    ModelFilterPicker {
        objectName: "filterPicker"
        x: 16
        y: 24
        width: parent.width - 32
        filteredModels: testFilteredModels
        remoteGenSettings: testRemoteGenSettings
        remoteWorkerSettings: testRemoteWorkerSettings
    }
}
