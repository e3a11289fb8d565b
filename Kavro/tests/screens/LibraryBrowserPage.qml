import QtQuick
import Kavro
import "qrc:/Kavro/ui/qml/library"

// The model library browser on the view model and factory the test sets up.
Rectangle {
    color: Kit.isDark ? "black" : "white"
    ModelsGalleryView {
        objectName: "libraryBrowser"
        anchors.fill: parent
        anchors.margins: 8
        viewModel: testBrowser
        factory: testFactory
    }
}
