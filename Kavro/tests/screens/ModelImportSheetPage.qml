import QtQuick
import "qrc:/Kavro/ui/qml/picker"

// The import sheet over an empty window, on a view model the test sets up.
Rectangle {
    color: palette.window
    ModelImportSheet { importer: testImporter }
}
