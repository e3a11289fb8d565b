import QtQuick
import "qrc:/Kavro/ui/qml/controls"

// The controls panel's model section on a view model the test sets up.
Rectangle {
    color: palette.window
    ModelSection {
        y: 24
        width: parent.width
        viewModel: testSection
    }
}
