import QtQuick
import QtQuick.Controls
import Kavro

ApplicationWindow {
    id: window
    width: 1024
    height: 768
    visible: true
    title: "Kavro"

    LoadingView {
        anchors.fill: parent
        controller: StartupController
        mainScreen: MainScreen
        generation: GenerationContext
        pane: AppResultPane
        generateAction: AppGenerateAction
    }
}
