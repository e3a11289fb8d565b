import QtQuick
import "qrc:/Kavro/ui/qml/picker"

// The model picker panel on a view model the test sets up, at the top of the window.
Rectangle {
    color: palette.window
    ModelHelpView {
        width: parent.width
        viewModel: testPicker
    }
}
