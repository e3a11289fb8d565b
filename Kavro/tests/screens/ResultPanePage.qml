import QtQuick
import "qrc:/Kavro/ui/qml/result"

// The result pane on a white page, on a view model the test sets up.
Rectangle {
    color: "white"
    ResultPane {
        objectName: "pane"
        x: 16
        width: parent.width - 32
        viewModel: testPane
    }
}
