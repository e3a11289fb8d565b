import QtQuick
import QtQuick.Layouts
import "qrc:/Kavro/ui/qml/controls"

// The Guide Image section, open, on the test's view model.
Rectangle {
    color: palette.window
    ColumnLayout {
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 8
        GuideImageLabel { viewModel: startingViewModel; Layout.fillWidth: true }
        StartingImageContent { viewModel: startingViewModel; Layout.fillWidth: true }
    }
}
