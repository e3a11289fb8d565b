import QtQuick
import "qrc:/Kavro/ui/qml/main"

// The main screen with the result pane the test sets up.
TextToImage {
    pane: testPane
    generation: QtObject {
        property string positivePrompt: "a cat"
        property string stylePrompt: "oil painting"
    }
}
