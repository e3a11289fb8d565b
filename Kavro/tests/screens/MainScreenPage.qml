import QtQuick
import "qrc:/Kavro/ui/qml/main"

// The main screen on a view model the test sets up, with the example prompts.
TextToImage {
    viewModel: testViewModel
    generation: QtObject {
        property string positivePrompt: "Clouds of color, blue skies, dawn glow, epic, visual motion-illusion, creative rush"
        property string stylePrompt: "intricate details, breathtaking, amazing, award-winning"
    }
}
