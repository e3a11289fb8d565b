import QtQuick
import Kavro
import "qrc:/Kavro/ui/qml/startup"

// The start-up screens on the app's objects, as the window shows them.
LoadingView {
    controller: StartupController
    mainScreen: MainScreen
    generation: GenerationContext
    importer: AppModelImport
}
