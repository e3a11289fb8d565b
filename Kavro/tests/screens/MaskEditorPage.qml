import QtQuick
import "qrc:/Kavro/ui/qml/controls"

// The mask editor, or the canvas extension, filling the window, on the test's view model.
Item {
    property bool showExtend: false
    MaskEditor {
        anchors.fill: parent
        visible: !parent.showExtend
        viewModel: inpaintViewModel.maskEditor
    }
    ExtendCanvas {
        anchors.fill: parent
        visible: parent.showExtend
        viewModel: inpaintViewModel.extender
    }
}
