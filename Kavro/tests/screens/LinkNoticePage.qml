import QtQuick
import "qrc:/Kavro/ui/qml/kit"

// The notice of a link that did not open, as the window carries it.
Rectangle {
    color: palette.window
    LinkNotice {}
}
