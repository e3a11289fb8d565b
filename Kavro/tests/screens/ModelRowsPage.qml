import QtQuick
import "qrc:/Kavro/ui/qml/picker"

// The rows of a test catalogue, one under the other, as the picker lists them.
Rectangle {
    color: palette.window
    Column {
        objectName: "rows"
        x: 16
        y: 16
        width: Math.min(parent.width - 32, 520)
        Repeater {
            model: testRows
            delegate: ModelRowView { width: parent ? parent.width : 0 }
        }
    }
}
