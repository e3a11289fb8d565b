import QtQuick
import QtQuick.Layouts
import "qrc:/Kavro/ui/qml/controls"

// The Guide Image section with its repainting controls, on the test's view models.
Rectangle {
    color: palette.window
    ColumnLayout {
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 8
        StartingImageContent { viewModel: startingViewModel; inpaint: inpaintViewModel; Layout.fillWidth: true }
    }
}
